// Tests of a loop's context: the sessions it hands out are empty, however the connection that gave
// one back left it, and the spare ones hold no descriptors once the loop has no connections.
#include "server/loop_context.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

#include "io/body_pipes.hpp"
#include "io/file_block.hpp"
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

int open_descriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(loop_context, spare_sessions_keep_their_pipes_only_while_the_loop_has_connections) {
  constexpr std::size_t size = 64 * 1024;
  io::file_block block;
  ASSERT_TRUE(io::make_file_block(size, block).ok());
  io::seal(block);
  static const io::block_pipes* pipes = io::make_block_pipes(block, size);  // lives as long as the process
  ASSERT_NE(pipes, nullptr);
  int sink[2];
  ASSERT_EQ(pipe2(sink, O_NONBLOCK | O_CLOEXEC), 0);

  http::loop_context context;
  context.connection_opened();
  context.connection_opened();
  http::session* s = context.acquire_session();
  // The session's pipe carries one response's body (into a pipe standing for the socket).
  io::fd_state out;
  out.fd = sink[1];
  off_t offset = 0;
  ASSERT_EQ(s->pipe.send(out, pipes, block.fd, &offset, size), static_cast<ssize_t>(size));
  const int with_pipe = open_descriptors();
  context.release_session(s);
  context.connection_closed();  // one connection is left: the spare session keeps its pipe
  EXPECT_EQ(open_descriptors(), with_pipe);
  context.connection_closed();  // none
  EXPECT_EQ(open_descriptors(), with_pipe - 2);
  ::close(sink[0]);
  ::close(sink[1]);
}

}  // namespace
