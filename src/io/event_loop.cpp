// The epoll loop. Events only set readiness flags and resume the one coroutine waiting on a
// descriptor; all protocol work happens inside the resumed coroutines.
#include "io/event_loop.hpp"

#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <functional>

namespace io {
namespace {

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::abort();
}

}  // namespace

event_loop::event_loop() {
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) die("epoll_create1");
  wake_.fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_.fd < 0) die("eventfd");
  if (!add(wake_).ok()) die("epoll_ctl");
  wake_.readable = false;
  refresh_wall_clock();
}

event_loop::~event_loop() {
  if (wake_.fd >= 0) ::close(wake_.fd);
  if (epfd_ >= 0) ::close(epfd_);
}

void event_loop::wake() {
  std::uint64_t one = 1;
  // Fails only when the counter would overflow, and then a wake-up is pending anyway.
  (void)!::write(wake_.fd, &one, sizeof one);
}

void event_loop::take_wake() {
  std::uint64_t count;
  // The channel is edge-triggered: a wake() after this read brings a new event.
  while (::read(wake_.fd, &count, sizeof count) > 0) {
  }
  wake_.readable = false;
}

status event_loop::add(fd_state& s) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = &s;
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, s.fd, &ev) != 0) return status::system(errno, "epoll_ctl");
  s.registered = true;
  return {};
}

status event_loop::add_listener(fd_state& s) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.ptr = &s;
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, s.fd, &ev) != 0) return status::system(errno, "epoll_ctl");
  return {};
}

void event_loop::remove(fd_state& s) { epoll_ctl(epfd_, EPOLL_CTL_DEL, s.fd, nullptr); }

void event_loop::add_timer(clock::time_point when, std::coroutine_handle<> h) {
  timers_.push_back({when, timer_seq_++, h});
  std::push_heap(timers_.begin(), timers_.end(), std::greater<>{});
}

int event_loop::next_timeout_ms() {
  if (timers_.empty()) return -1;
  auto left = timers_.front().when - clock::now();
  if (left <= clock::duration::zero()) return 0;
  // Round up so that a wake-up never comes before the deadline.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

void event_loop::run_timers() {
  auto now = clock::now();
  while (!timers_.empty() && timers_.front().when <= now) {
    std::pop_heap(timers_.begin(), timers_.end(), std::greater<>{});
    auto h = timers_.back().h;
    timers_.pop_back();
    h.resume();
  }
}

void event_loop::refresh_wall_clock() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  wall_seconds_ = ts.tv_sec;
}

void event_loop::run(const std::function<void(event_loop&)>& start) {
  // A write to a peer that is gone must fail with EPIPE, not end the process. sendfile has no
  // MSG_NOSIGNAL, so the signal is blocked on loop threads (the console writer lets it through for
  // its own streams).
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  if (start) start(*this);
  constexpr int batch = 256;
  epoll_event events[batch];
  for (;;) {
    int n = epoll_wait(epfd_, events, batch, next_timeout_ms());
    if (n < 0) {
      if (errno == EINTR) continue;
      die("epoll_wait");
    }
    refresh_wall_clock();
    for (int i = 0; i < n; ++i) {
      auto& s = *static_cast<fd_state*>(events[i].data.ptr);
      std::uint32_t e = events[i].events;
      // Errors and hang-ups make both directions "ready": the next system call reports them.
      if (e & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) s.readable = true;
      if (e & (EPOLLRDHUP | EPOLLERR | EPOLLHUP)) s.hup = true;
      if (e & (EPOLLOUT | EPOLLERR | EPOLLHUP)) s.writable = true;
      if (!s.waiter) continue;
      if (!s.ready_for(s.waiting)) continue;
      // The coroutine may end and free `s` while it runs: take what is needed first.
      auto h = s.waiter;
      s.waiter = nullptr;
      s.waiting = fd_state::wait_kind::none;
      h.resume();
    }
    run_timers();
  }
}

}  // namespace io
