// The listener, the accept loops with their shared back-off, and the event loops that run the
// connections. Every loop accepts from the one listening socket (registered exclusive, so a new
// connection wakes one waiting loop) and serves what it accepted itself: no hand-off between threads.
#include "http/server.hpp"

#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "http/connection.hpp"
#include "io/event_loop.hpp"
#include "io/socket.hpp"
#include "log/logger.hpp"

namespace http {
namespace {

using steady = std::chrono::steady_clock;

unsigned cpus_allowed() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

std::string duration_text(long ms) { return ms >= 1000 ? "1s" : std::to_string(ms) + "ms"; }

}  // namespace

// What the accept loops share: the back-off after temporary failures (one log line and one delay per
// retry, whichever loop meets the failure), and the error that ends serving.
struct http_server::accept_state {
  int fd = -1;
  std::string error_prefix;  // "accept tcp [::]:447: accept4: "
  const router* routes = nullptr;

  std::mutex mu;
  long delay_ms = 0;
  steady::time_point paused_until{};
  std::atomic<bool> backing_off{false};
  // Accepted sockets normally inherit their options from the listener; checked on the first one.
  std::atomic<int> options_inherited{-1};

  std::condition_variable ended;
  std::string fatal_error;

  // A temporary failure: how long this loop should wait before it tries again.
  std::chrono::milliseconds back_off(int err) {
    std::lock_guard<std::mutex> lock(mu);
    auto now = steady::now();
    if (now < paused_until)
      return std::chrono::ceil<std::chrono::milliseconds>(paused_until - now);
    delay_ms = delay_ms == 0 ? 5 : std::min(delay_ms * 2, 1000L);
    logger::log_line("http: Accept error: " + error_prefix + io::error_text(err) + "; retrying in " +
                     duration_text(delay_ms));
    paused_until = now + std::chrono::milliseconds(delay_ms);
    backing_off.store(true, std::memory_order_relaxed);
    return std::chrono::milliseconds(delay_ms);
  }

  void accepted() {
    if (!backing_off.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> lock(mu);
    delay_ms = 0;
    paused_until = {};
    backing_off.store(false, std::memory_order_relaxed);
  }

  void fail(int err) {
    std::lock_guard<std::mutex> lock(mu);
    if (fatal_error.empty()) fatal_error = error_prefix + io::error_text(err);
    ended.notify_all();
  }
};

namespace {

// Connections taken per wake-up (see accept_task).
constexpr int accept_batch = 1;

bool temporary_accept_error(int err) {
  return err == EMFILE || err == ENFILE || err == ETIMEDOUT || err == ECONNRESET;
}

// One per loop: takes the connections this loop was woken for.
io::detached accept_task(io::event_loop& loop, http_server::accept_state& st) {
  io::task_link link;
  loop.attach(link);
  io::fd_state ls;
  ls.fd = st.fd;
  if (int err = loop.add_listener(ls)) {
    io::event_loop::detach(link);
    st.fail(err);
    co_return;
  }
  for (;;) {
    co_await loop.readable(ls);
    // Whatever this wake-up does not take is reported again by the next wait (the listener is
    // level-triggered), after the events of the connections already open on this loop.
    ls.readable = false;
    // Few at a time: while this loop serves what it took, the next pending connection wakes another
    // waiting loop, so a burst of connections spreads over the loops instead of piling onto one.
    for (int i = 0; i < accept_batch; ++i) {
      int fd = ::accept4(st.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd >= 0) {
        st.accepted();
        int inherited = st.options_inherited.load(std::memory_order_relaxed);
        if (inherited < 0) {
          inherited = io::has_accepted_options(fd) ? 1 : 0;
          st.options_inherited.store(inherited, std::memory_order_relaxed);
        }
        if (inherited == 0) io::set_accepted_options(fd);
        connection_task(loop, fd, *st.routes);
        continue;
      }
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) {
        ls.readable = false;
        break;
      }
      // Interrupted, or the peer gave up before we took it: take the next one.
      if (err == EINTR || err == ECONNABORTED) continue;
      if (temporary_accept_error(err)) {
        auto wait = st.back_off(err);
        // Out of the set while waiting: a level-triggered listener would wake the loop at once.
        loop.remove(ls);
        co_await loop.sleep_for(wait);
        if (int e = loop.add_listener(ls)) {
          io::event_loop::detach(link);
          st.fail(e);
          co_return;
        }
        ls.readable = true;
        break;
      }
      io::event_loop::detach(link);
      st.fail(err);
      co_return;
    }
  }
}

}  // namespace

http_server::http_server(const router& routes, unsigned loops)
    : routes_(routes), loop_count_(loops ? loops : cpus_allowed()) {}

http_server::~http_server() {
  // The server runs for the life of the process; a test that drops it leaves its threads running.
  for (auto& t : threads_) t.detach();
  for (auto& l : loops_) (void)l.release();
  (void)state_.release();
}

std::string http_server::listen(std::string_view address) {
  io::listen_result r = io::listen_tcp(address);
  if (r.fd < 0) return r.error;
  listen_fd_ = r.fd;
  return {};
}

std::uint16_t http_server::port() const { return io::local_port(listen_fd_); }

std::string http_server::serve() {
  state_ = std::make_unique<accept_state>();
  accept_state& st = *state_;
  st.fd = listen_fd_;
  st.routes = &routes_;
  st.error_prefix = "accept tcp " + io::local_address_text(listen_fd_) + ": accept4: ";
  io::set_accepted_options(listen_fd_);

  // Every loop (and its epoll descriptor) exists before the first one runs: once any connection is
  // served, the process holds all the descriptors it keeps for its whole life.
  for (unsigned i = 0; i < loop_count_; ++i) loops_.push_back(std::make_unique<io::event_loop>());
  for (auto& owned : loops_) {
    io::event_loop* loop = owned.get();
    threads_.emplace_back([loop, &st] { loop->run([&st](io::event_loop& l) { accept_task(l, st); }); });
  }

  std::unique_lock<std::mutex> lock(st.mu);
  st.ended.wait(lock, [&st] { return !st.fatal_error.empty(); });
  ::close(listen_fd_);
  listen_fd_ = -1;
  return st.fatal_error;
}

std::string http_server::run(std::string_view address) {
  std::string error = listen(address);
  if (!error.empty()) return error;
  return serve();
}

}  // namespace http
