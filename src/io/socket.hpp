// Socket plumbing: the listening socket and the options of accepted sockets. Failures come back as
// status values whose texts are in the form the server reports them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "io/status.hpp"

namespace io {

// Opens a non-blocking TCP listening socket for `address` ("host:port"; an empty host means every local
// address, IPv6 and IPv4 alike on one dual-stack socket when the machine has IPv6), sets address reuse
// and listens with the system's largest backlog. On success `fd` is the socket; on failure the text
// is "listen tcp <address>: <step>: <system text>".
status listen_tcp(std::string_view address, int& fd);

// The socket's own address as text, "[::]:447" or "0.0.0.0:447" style.
std::string local_address_text(int fd);
std::uint16_t local_port(int fd);

// The backlog: the leading digits of /proc/sys/net/core/somaxconn, 128 when unusable.
int listen_backlog();

// TCP no-delay, and keep-alive probes after 15 s idle and every 15 s; failures are ignored.
// Set on a listening socket, Linux hands them down to every socket it accepts.
void set_accepted_options(int fd);
// Whether `fd` carries the options above (read back with getsockopt).
bool has_accepted_options(int fd);

// Whether a connection waits to be accepted on listening socket `fd` (polled, without waiting).
bool has_pending_connection(int fd);

// Whether listening socket `fd`'s queue of connections waiting to be accepted is more than a quarter
// full (false where the kernel does not say).
bool accept_queue_crowded(int fd);

}  // namespace io
