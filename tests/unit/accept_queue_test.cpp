// How a listening socket's queue of connections waiting to be accepted is read: crowded only past a
// quarter of its limit, and never for a socket that is not listening.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "io/socket.hpp"

namespace {

// A loopback listener with backlog `backlog`, on an ephemeral port.
int listener(int backlog, sockaddr_in& where) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  EXPECT_GE(fd, 0);
  where = {};
  where.sin_family = AF_INET;
  where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
  socklen_t len = sizeof where;
  EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&where), &len), 0);
  EXPECT_EQ(::listen(fd, backlog), 0);
  return fd;
}

TEST(accept_queue, crowded_past_a_quarter_of_the_backlog) {
  struct row {
    int pending;
    bool crowded;
  };
  // Backlog 16: a quarter is 4.
  const row rows[] = {{0, false}, {4, false}, {5, true}, {12, true}};
  for (const row& r : rows) {
    SCOPED_TRACE(std::to_string(r.pending) + " pending");
    sockaddr_in where;
    const int l = listener(16, where);
    std::vector<int> clients;
    for (int i = 0; i < r.pending; ++i) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      ASSERT_EQ(::connect(c, reinterpret_cast<sockaddr*>(&where), sizeof where), 0);
      clients.push_back(c);
    }
    EXPECT_EQ(io::accept_queue_crowded(l), r.crowded);
    EXPECT_EQ(io::has_pending_connection(l), r.pending > 0);
    for (int c : clients) ::close(c);
    ::close(l);
  }
}

TEST(accept_queue, a_socket_that_does_not_listen_is_never_crowded) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(io::accept_queue_crowded(fd));
  ::close(fd);
  EXPECT_FALSE(io::accept_queue_crowded(-1));
}

}  // namespace
