// The listener, the accept loop with its back-off, and the event loops that run the connections.
#include "http/server.hpp"

#include <sched.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "http/connection.hpp"
#include "io/event_loop.hpp"
#include "io/socket.hpp"
#include "log/logger.hpp"

namespace http {
namespace {

unsigned cpus_allowed() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

std::string duration_text(long ms) { return ms >= 1000 ? "1s" : std::to_string(ms) + "ms"; }

void sleep_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

http_server::http_server(const router& routes, unsigned loops)
    : routes_(routes), loop_count_(loops ? loops : cpus_allowed()) {}

http_server::~http_server() {
  // The server runs for the life of the process; a test that drops it leaves its threads running.
  for (auto& t : threads_) t.detach();
  // Loops stay alive with their threads.
  for (auto& l : loops_) (void)l.release();
  if (listen_fd_ >= 0) ::close(listen_fd_);
}

std::string http_server::listen(std::string_view address) {
  io::listen_result r = io::listen_tcp(address);
  if (r.fd < 0) return r.error;
  listen_fd_ = r.fd;
  return {};
}

std::uint16_t http_server::port() const { return io::local_port(listen_fd_); }

std::string http_server::serve() {
  const router* routes = &routes_;
  for (unsigned i = 0; i < loop_count_; ++i) {
    loops_.push_back(std::make_unique<io::event_loop>(
        [routes](io::event_loop& loop, int fd) { connection_task(loop, fd, *routes); }));
    io::event_loop* loop = loops_.back().get();
    threads_.emplace_back([loop] { loop->run(); });
  }

  const std::string prefix = "accept tcp " + io::local_address_text(listen_fd_) + ": accept4: ";
  long delay_ms = 0;
  std::size_t next = 0;
  for (;;) {
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      delay_ms = 0;
      io::set_accepted_options(fd);
      loops_[next]->post_socket(fd);
      next = next + 1 == loops_.size() ? 0 : next + 1;
      continue;
    }
    int err = errno;
    // Interrupted, or the peer gave up before we took it: just take the next one.
    if (err == EINTR || err == ECONNABORTED || err == EAGAIN) continue;
    if (err == EMFILE || err == ENFILE || err == ETIMEDOUT || err == ECONNRESET) {
      delay_ms = delay_ms == 0 ? 5 : delay_ms * 2;
      if (delay_ms > 1000) delay_ms = 1000;
      logger::log_line("http: Accept error: " + prefix + io::error_text(err) + "; retrying in " +
                       duration_text(delay_ms));
      sleep_ms(delay_ms);
      continue;
    }
    ::close(listen_fd_);
    listen_fd_ = -1;
    return prefix + io::error_text(err);
  }
}

std::string http_server::run(std::string_view address) {
  std::string error = listen(address);
  if (!error.empty()) return error;
  return serve();
}

}  // namespace http
