// dispatch: where the reply to every request that was read is decided. The 417 for an expectation
// the server cannot meet, then the routing rules applied before the route table (the server's own
// reply to OPTIONS *, the 400 for any other "*" target, CONNECT paths looked up as received, the 301
// to the canonical path, the warning for a query holding a semicolon), then the handler the route
// table selects, or the 404 when none matches.
#pragma once

#include <string>
#include <string_view>

#include "http/chars.hpp"
#include "http/request.hpp"
#include "server/router.hpp"

namespace http {

class response_writer;

// Reusable text buffers of one connection, so routing allocates nothing on the common path.
struct routing_scratch {
  std::string cleaned;
  std::string target;
  std::string location;
  std::string body;
};

// The request OPTIONS * (both exact, case-sensitive).
inline bool is_options_star(const request& req) {
  return is_text(req.method, "OPTIONS") && is_text(req.target, "*");
}

// The text logged, once per request, when the raw query holds a ';'.
inline constexpr std::string_view semicolon_warning =
    "http: URL query contains semicolon, which is no longer a supported separator; parts of the query may be "
    "stripped when parsed; see https://url.spec.whatwg.org/#urlencoded-parsing";

// What reading the request found that its reply depends on.
struct reading_outcome {
  bool expectation_failed = false;  // the first Expect value is one the server cannot meet
  // OPTIONS *, whose body the caller has read before dispatch: it went past its 4096 bytes.
  bool options_body_too_large = false;
};

// What the connection learns from dispatch about the reply it produced.
struct dispatched {
  // The reply came from a route's handler that promised it is one of the request alone
  // (answers::same_for_same_request), and dispatch did nothing else for it (no warning): the reply
  // may be given again, without dispatch, to a request whose head is the same bytes.
  bool answer_of_request_alone = false;
};

// Produces the reply to `req` through `w`, as above.
dispatched dispatch(const request& req, response_writer& w, const router& routes, routing_scratch& scratch,
                    const reading_outcome& found);

}  // namespace http
