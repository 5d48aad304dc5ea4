// The steps of serving one request that never wait, shared by the connection task
// (server/connection.cpp) and the batch benchmark, so that both take the same path.
//
// REQUIRES: the session's parser holds a complete request (its head parsed without failure, or with
// an expectation the server cannot meet). Used on the session's loop's thread.
#pragma once

#include <cassert>
#include <cstdint>
#include <string_view>

#include "server/dispatch.hpp"
#include "server/router.hpp"
#include "server/session.hpp"

namespace http {

// What the connection knows of the head it has just read, beside the request record.
struct head_facts {
  // The head's bytes where they still lie together before the buffer's read position, or empty
  // when it came in more than one read (its first bytes may have moved since).
  std::string_view bytes;
  bool after_post = false;          // a POST came before it: the parser skipped a stray CR LF
  bool expectation_failed = false;  // its first Expect value is one the server cannot meet
};

// Starts serving the request: its body state, its writer, its 100-continue wrapper. `now`: the
// loop's wall clock in seconds, for Date.
inline void begin_request(session& s, std::int64_t now) {
  const request& req = s.parser.req();
  s.body.reset(req);
  s.writer.begin(req, s.body, s.out, now);
  if (req.at_least_1_1() && req.declares_body() && req.expect_continue) s.body.wrap_for_continue();
}

// Answers a request that declares no body, after begin_request(): dispatch, then the response
// finished into the session's queue. Nothing is read or thrown away, so nothing waits. Offers the
// answer to the session's repeat cache. Inline, as the steps of every request were before they
// were shared.
inline void serve_without_body(session& s, const router& routes, const head_facts& head) {
  const request& req = s.parser.req();
  reading_outcome found;
  found.expectation_failed = head.expectation_failed;
  const dispatched d = dispatch(req, s.writer, routes, s.scratch, found);
  s.body.withdraw_continue_offer();
  [[maybe_unused]] const auto step = s.writer.finish_response();
  assert(step != connection_writer::step::discard_body);
  s.repeats.offer(head.bytes, &routes, d.answer_of_request_alone, s.writer.common_answer(), head.after_post,
                  req.method == "POST");
}

}  // namespace http
