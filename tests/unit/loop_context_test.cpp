// Tests of a loop's context: the sessions it hands out are empty, however the connection that gave
// one back left it.
#include "server/loop_context.hpp"

#include <gtest/gtest.h>

#include <cstring>

#include "server/session.hpp"

namespace {

TEST(loop_context, sessions_come_back_empty) {
  http::loop_context context;
  http::session* s = context.acquire_session();
  // A connection that leaves with input unread and output unsent.
  std::memcpy(s->rbuf, "GET / HTTP/1.1\r\n", 16);
  s->rpos = 4;
  s->rend = 16;
  s->out.append("HTTP/1.1 200 OK\r\n");
  context.release_session(s);
  for (int i = 0; i < 2; ++i) {
    http::session* again = context.acquire_session();
    EXPECT_EQ(again->buffered(), 0u);
    EXPECT_EQ(again->rpos, 0u);
    EXPECT_TRUE(again->out.empty());
    context.release_session(again);
  }
}

}  // namespace
