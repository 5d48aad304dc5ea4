// A connection socket's operations as plain system calls on the non-blocking socket, keeping the
// readiness flags of its fd_state. They are the whole of the epoll engine's operations, and what the
// io_uring engine does where it hands nothing to its ring.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>

#include "io/fd_state.hpp"

namespace io::direct {

// recv(2), retried on EINTR. EAGAIN, and a short read while the peer has not ended its side, clear
// s.readable.
ssize_t recv(fd_state& s, void* buf, std::size_t len);
// send(2) of one buffer, or sendmsg(2) of several, without SIGPIPE; EAGAIN clears s.writable.
ssize_t send(fd_state& s, const iovec* iov, int count, int flags);
// sendfile(2) from `file_fd` at `*offset`, which it advances; EAGAIN clears s.writable.
ssize_t sendfile(fd_state& s, int file_fd, off_t* offset, std::size_t count);
// shutdown(2) of the sending side.
void shutdown_write(fd_state& s);
// Bytes the kernel has not yet sent or seen acknowledged (SIOCOUTQ); 0 when it cannot tell.
int unacknowledged(fd_state& s);
// Closes the descriptor, if still open, and forgets it; always true (nothing to wait for).
bool close(fd_state& s);

}  // namespace io::direct
