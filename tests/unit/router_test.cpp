// Tests of the route table's lookup: exact patterns before subtrees, the longest subtree first, and
// patterns of the same length told apart by their bytes; and of the promise a route carries.
#include "server/router.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "http/http_date.hpp"
#include "http/request_body.hpp"
#include "server/dispatch.hpp"
#include "server/fixed_body.hpp"
#include "server/out_queue.hpp"
#include "server/response_writer.hpp"

namespace {

template <int N>
void answer(http::response_writer&, const http::request&) {}

TEST(router, finds_the_pattern_the_path_matches) {
  http::router routes;
  // Registered out of length order, with several patterns of one length.
  routes.handle("/b/", answer<1>);
  routes.handle("/a", answer<2>);
  routes.handle("/", answer<3>);
  routes.handle("/b", answer<4>);
  routes.handle("/a/b/", answer<5>);
  routes.handle("/ab", answer<6>);
  routes.handle("/ac", answer<7>);
  struct row {
    std::string_view path;
    http::handler_fn expected;
  };
  const row rows[] = {
      {"/", answer<3>},     {"/a", answer<2>},
      {"/b", answer<4>},    {"/ab", answer<6>},
      {"/ac", answer<7>},   {"/ad", answer<3>},
      {"/b/", answer<1>},   {"/b/x", answer<1>},
      {"/a/b/", answer<5>}, {"/a/b/c", answer<5>},
      {"/a/", answer<3>},   {"/A", answer<3>},
      {"/abc", answer<3>},  {"", nullptr},
      {"x", nullptr},       {std::string_view("/b\0", 3), answer<3>},
  };
  for (const row& r : rows) EXPECT_EQ(routes.lookup(r.path), r.expected) << r.path;
}

TEST(router, without_a_root_pattern_an_unmatched_path_finds_nothing) {
  http::router routes;
  routes.handle("/only", answer<1>);
  EXPECT_EQ(routes.lookup("/only"), answer<1>);
  EXPECT_EQ(routes.lookup("/onlx"), nullptr);
  EXPECT_EQ(routes.lookup("/only/"), nullptr);
  EXPECT_EQ(routes.lookup("/"), nullptr);
}

TEST(router, a_second_registration_of_a_pattern_stops_the_process) {
  EXPECT_DEATH(
      {
        http::router routes;
        routes.handle("/a", answer<1>);
        routes.handle("/b", answer<2>);
        routes.handle("/a", answer<3>);
      },
      "http: multiple registrations for /a");
}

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

TEST(router, find_gives_the_promise_of_the_route_it_finds) {
  http::router routes;
  routes.handle("/", answer<1>, http::answers::same_for_same_request);
  routes.handle("/a", answer<2>);
  routes.handle("/b/", answer<3>, http::answers::same_for_same_request);
  EXPECT_EQ(routes.find("/").kind, http::answers::same_for_same_request);
  EXPECT_EQ(routes.find("/x").kind, http::answers::same_for_same_request);
  EXPECT_EQ(routes.find("/a").kind, http::answers::vary);
  EXPECT_EQ(routes.find("/b/c").kind, http::answers::same_for_same_request);
  EXPECT_EQ(routes.find("/b/c").fn, answer<3>);
}

}  // namespace
