// The system calls behind the loop's connection operations, each retried on EINTR, each turning
// EAGAIN into "not ready" so that the caller waits for the next edge.
#include "io/direct_io.hpp"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace io::direct {

ssize_t recv(fd_state& s, void* buf, std::size_t len) {
  for (;;) {
    const ssize_t n = ::recv(s.fd, buf, len, 0);
    if (n > 0) {
      // A short read emptied the socket; anything arriving later raises a new edge.
      if (static_cast<std::size_t>(n) < len && !s.hup) s.readable = false;
      return n;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) s.readable = false;
    return n;
  }
}

ssize_t send(fd_state& s, const iovec* iov, int count, int flags) {
  if (count == 0) return 0;
  for (;;) {
    ssize_t w;
    // One buffer (the usual single response) takes send, which spares the kernel importing an
    // iovec array; measured a few percent of keep-alive throughput.
    if (count == 1) {
      w = ::send(s.fd, iov[0].iov_base, iov[0].iov_len, flags | MSG_NOSIGNAL);
    } else {
      msghdr m{};
      m.msg_iov = const_cast<iovec*>(iov);
      m.msg_iovlen = static_cast<std::size_t>(count);
      w = ::sendmsg(s.fd, &m, flags | MSG_NOSIGNAL);
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) s.writable = false;
    return w;
  }
}

ssize_t sendfile(fd_state& s, int file_fd, off_t* offset, std::size_t count) {
  for (;;) {
    const ssize_t w = ::sendfile(s.fd, file_fd, offset, count);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) s.writable = false;
    return w;
  }
}

void shutdown_write(fd_state& s) { ::shutdown(s.fd, SHUT_WR); }

int unacknowledged(fd_state& s) {
  int n = 0;
  if (::ioctl(s.fd, SIOCOUTQ, &n) != 0) n = 0;
  return n;
}

bool close(fd_state& s) {
  if (s.fd < 0) return true;
  ::close(s.fd);
  s.fd = -1;
  return true;
}

}  // namespace io::direct
