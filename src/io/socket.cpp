// Listening on the server's address, the options of accepted sockets, and what the server asks of a socket
// (its address and port, whether a connection is pending).
#include "io/socket.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace io {
namespace {

// Turns a "host:port" text into a listening TCP socket and asks the kernel about sockets that
// already exist. listen_tcp runs the whole path: it parses the text, picks IPv4 or IPv6, then
// creates, configures, binds and listens, with the queue length from listen_backlog. The remaining
// functions take a descriptor and query or set it directly, sharing no state between calls.
struct parsed_address {
  std::string host;
  std::uint16_t port = 0;
  bool ok = false;
};

// Splits at the last colon, so "[::1]:447" gives host "::1" and port 447, and ":447" gives an
// empty host. `ok` stays false on each early return.
parsed_address parse_address(std::string_view a) {
  parsed_address r;
  std::size_t colon = a.rfind(':');
  if (colon == std::string_view::npos) return r;
  std::string_view host = a.substr(0, colon);
  std::string_view port = a.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  unsigned value = 0;
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  // Parsing stops at the first non-digit, so the end check refuses "80x". The range check comes
  // before the cast to 16 bits, which would turn 65536 into 0.
  if (ec != std::errc() || end != port.data() + port.size() || value > 65535) return r;
  r.host.assign(host);
  r.port = static_cast<std::uint16_t>(value);
  r.ok = true;
  return r;
}

// Release "4.0.9" gives true, "4.1.0" false. An unreadable release also gives false, which leaves
// the backlog uncapped.
bool kernel_before_4_1() {
  utsname u;
  if (uname(&u) != 0) return false;
  int major = 0, minor = 0;
  if (std::sscanf(u.release, "%d.%d", &major, &minor) != 2) return false;
  return major < 4 || (major == 4 && minor < 1);
}

}  // namespace

int listen_backlog() {
  int fd = ::open("/proc/sys/net/core/somaxconn", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 128;
  char buf[64];
  ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return 128;
  long long v = 0;
  ssize_t i = 0;
  while (i < n && (buf[i] == ' ' || buf[i] == '\t')) ++i;  // the first field
  ssize_t digits = 0;
  for (; i < n && buf[i] >= '0' && buf[i] <= '9'; ++i, ++digits) {
    v = v * 10 + (buf[i] - '0');
    // Tested after each digit, so `v` cannot overflow however long the number is; 16777215 and
    // above fall back to 128.
    if (v >= 0xFFFFFF) return 128;
  }
  if (digits == 0 || v == 0) return 128;
  // Older kernels keep the backlog in 16 bits.
  if (v > 65535 && kernel_before_4_1()) v = 65535;
  return static_cast<int>(v);
}

status listen_tcp(std::string_view address, int& fd) {
  fd = -1;
  const std::string prefix = "listen tcp " + std::string(address) + ": ";
  int s = -1;
  // `err` is taken by value: errno is read before close() can change it.
  auto fail = [&](const char* step, int err) {
    if (s >= 0) ::close(s);
    return status::system(err, step).within(prefix);
  };
  parsed_address a = parse_address(address);
  if (!a.ok) return status::failure(EINVAL, prefix + "address " + std::string(address) + ": invalid address");

  // Large enough for either family; `len` records the size of the one filled in, which bind()
  // needs.
  sockaddr_storage ss{};
  socklen_t len = 0;
  int family = AF_INET6;
  in6_addr v6{};
  in_addr v4{};
  if (a.host.empty()) {
    // Every local address: one IPv6 socket that also takes IPv4 peers, unless the machine has no IPv6.
    int probe = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
      family = AF_INET;
    } else {
      ::close(probe);
    }
  } else if (inet_pton(AF_INET, a.host.c_str(), &v4) == 1) {
    family = AF_INET;
  } else if (inet_pton(AF_INET6, a.host.c_str(), &v6) == 1) {
    family = AF_INET6;
  } else {
    // Only numeric addresses pass; no name is looked up, so "localhost" ends here.
    return status::failure(EINVAL, prefix + "lookup " + a.host + ": no such host");
  }
  if (family == AF_INET6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    s6->sin6_family = AF_INET6;
    s6->sin6_port = htons(a.port);
    s6->sin6_addr = a.host.empty() ? in6addr_any : v6;
    len = sizeof *s6;
  } else {
    auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
    s4->sin_family = AF_INET;
    s4->sin_port = htons(a.port);
    s4->sin_addr.s_addr = a.host.empty() ? htonl(INADDR_ANY) : v4.s_addr;
    len = sizeof *s4;
  }

  s = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (s < 0) return fail("socket", errno);
  int one = 1, zero = 0;
  // The system's default may restrict IPv6 sockets to IPv6, so this is cleared explicitly, and
  // before bind(), after which it can't be changed.
  if (family == AF_INET6 && a.host.empty() &&
      setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero) != 0)
    return fail("setsockopt", errno);
  // Lets a restarted server bind while connections of the previous one linger in TIME_WAIT.
  if (setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) != 0) return fail("setsockopt", errno);
  if (::bind(s, reinterpret_cast<sockaddr*>(&ss), len) != 0) return fail("bind", errno);
  if (::listen(s, listen_backlog()) != 0) return fail("listen", errno);
  // Ownership passes to the caller only here; on every failure `fd` stays -1.
  fd = s;
  return {};
}

std::string local_address_text(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return "?";
  char host[INET6_ADDRSTRLEN] = "";
  if (ss.ss_family == AF_INET6) {
    auto* s6 = reinterpret_cast<sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &s6->sin6_addr, host, sizeof host);
    // The brackets keep the address's colons apart from the port's, and parse_address strips them
    // again.
    std::string text = "[";
    text.append(host).append("]:").append(std::to_string(ntohs(s6->sin6_port)));
    return text;
  }
  auto* s4 = reinterpret_cast<sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &s4->sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(s4->sin_port));
}

// After listening on port 0 this gives the port the kernel chose; 0 means the query failed.
std::uint16_t local_port(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return 0;
  if (ss.ss_family == AF_INET6) return ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port);
  return ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
}

void set_accepted_options(int fd) {
  int one = 1, idle = 15;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &one, sizeof one);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &idle, sizeof idle);
}

bool has_pending_connection(int fd) {
  pollfd p{fd, POLLIN, 0};
  // poll() can also return above 0 for an error condition alone, hence the POLLIN test.
  return ::poll(&p, 1, 0) > 0 && (p.revents & POLLIN) != 0;
}

bool accept_queue_crowded(int fd) {
  // For a listening socket the kernel reports the queue's length and its limit in these two fields.
  tcp_info info{};
  socklen_t len = sizeof info;
  // In other states these fields count segments, so only a listening socket is judged.
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_state != TCP_LISTEN) return false;
  // With a limit of 128 the threshold is 32, so the 33rd waiting connection makes it crowded.
  return info.tcpi_unacked > info.tcpi_sacked / 4;
}

bool has_accepted_options(int fd) {
  auto get = [fd](int level, int name) {
    int v = -1;
    socklen_t len = sizeof v;
    return getsockopt(fd, level, name, &v, &len) == 0 ? v : -1;
  };
  // The 15 must match `idle` in set_accepted_options, or sockets set there no longer pass.
  return get(IPPROTO_TCP, TCP_NODELAY) != 0 && get(SOL_SOCKET, SO_KEEPALIVE) != 0 &&
         get(IPPROTO_TCP, TCP_KEEPIDLE) == 15 && get(IPPROTO_TCP, TCP_KEEPINTVL) == 15;
}

}  // namespace io
