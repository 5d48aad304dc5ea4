// Tests of the route table's lookup: exact patterns before subtrees, the longest subtree first, and
// patterns of the same length told apart by their bytes; and of the promise a route carries.
#include "server/router.hpp"

#include <gtest/gtest.h>

#include <string_view>

#include "server/response_writer.hpp"

namespace {

// Each N gives a function with its own address, so comparing pointers tells which route was found;
// the handlers are never called.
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
  // A pattern without a trailing slash matches only itself, so "/a/" and "/abc" fall back to "/".
  // Paths that do not start with a slash miss even the root. The NUL row passes its length of 3,
  // because a plain literal would end at the NUL and read as "/b".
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
  for (const row& r : rows) EXPECT_EQ(routes.find(r.path).fn, r.expected) << r.path;
}

// The misses lie close to "/only": one has its length but another last byte, one is a single slash
// longer.
TEST(router, without_a_root_pattern_an_unmatched_path_finds_nothing) {
  http::router routes;
  routes.handle("/only", answer<1>);
  EXPECT_EQ(routes.find("/only").fn, answer<1>);
  EXPECT_EQ(routes.find("/onlx").fn, nullptr);
  EXPECT_EQ(routes.find("/only/").fn, nullptr);
  EXPECT_EQ(routes.find("/").fn, nullptr);
}

// The repeated pattern is not next to its first registration. The table is built inside the death
// test's statement, so the exit ends a child process and the test run goes on.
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

TEST(router, find_gives_the_promise_of_the_route_it_finds) {
  http::router routes;
  routes.handle("/", answer<1>, http::answers::same_for_same_request);
  routes.handle("/a", answer<2>);
  routes.handle("/b/", answer<3>, http::answers::same_for_same_request);
  EXPECT_EQ(routes.find("/").kind, http::answers::same_for_same_request);
  EXPECT_EQ(routes.find("/x").kind, http::answers::same_for_same_request);
  // The root's promise does not spread to "/a", which was registered without one.
  EXPECT_EQ(routes.find("/a").kind, http::answers::vary);
  EXPECT_EQ(routes.find("/b/c").kind, http::answers::same_for_same_request);
  // "/" and "/b/" carry the same promise, so only the function shows which of them answered.
  EXPECT_EQ(routes.find("/b/c").fn, answer<3>);
}

}  // namespace
