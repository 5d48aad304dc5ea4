// Tests of dispatch beyond what the wire tests of routing show: what it tells the connection of the
// reply it produced.
#include "server/dispatch.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "http/http_date.hpp"
#include "http/request_body.hpp"
#include "server/fixed_body.hpp"
#include "server/out_queue.hpp"
#include "server/response_writer.hpp"
#include "server/router.hpp"

namespace {

// dispatch tells the connection which answers may be given again to a request of the same bytes:
// only a handler's that promised it, and only when dispatch did nothing else on the way (a
// warning is logged for each request that draws it; a redirect, a 404 or a refused expectation are
// its own answers).
const http::fixed_body hello = http::describe_fixed_body("Hello,World!");
void fixed(http::response_writer& w, const http::request&) { (void)w.write_body(hello); }

TEST(dispatch, says_which_answers_may_be_given_again) {
  http::router routes;
  routes.handle("/", fixed, http::answers::same_for_same_request);
  routes.handle("/varies/", fixed);
  routes.handle("/exact", fixed, http::answers::same_for_same_request);
  struct row {
    const char* name;
    std::string_view method, target, path, query;
    bool expectation_failed;
    bool repeatable;
  };
  const row rows[] = {
      {"promised", "GET", "/", "/", "", false, true},
      {"promised, with a query", "GET", "/a?x=1", "/a", "x=1", false, true},
      {"promised exact pattern", "GET", "/exact", "/exact", "", false, true},
      {"no promise", "GET", "/varies/x", "/varies/x", "", false, false},
      {"the warning's query", "GET", "/?a;b", "/", "a;b", false, false},
      {"a path to clean", "GET", "/a/../b", "/a/../b", "", false, false},
      {"an expectation not met", "GET", "/", "/", "", true, false},
      {"OPTIONS *", "OPTIONS", "*", "*", "", false, false},
      {"another * target", "GET", "*", "*", "", false, false},
  };
  http::date_cache dates;
  http::connection_writer w(dates);
  http::request_body body;
  http::out_queue out;
  http::routing_scratch scratch;
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    http::request req;
    req.method = r.method;
    req.target = r.target;
    req.url.path = r.path;
    req.url.raw_query = r.query;
    req.major = req.minor = 1;
    body.reset(req);
    w.begin(req, body, out, 1766275200);
    http::reading_outcome found;
    found.expectation_failed = r.expectation_failed;
    EXPECT_EQ(http::dispatch(req, w, routes, scratch, found).answer_of_request_alone, r.repeatable);
    out.reset();
  }
}

}  // namespace
