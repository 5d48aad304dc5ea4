// The epoll loop. Events only set readiness flags and resume the one coroutine waiting on a
// descriptor; all protocol work happens inside the resumed coroutines.
#include "io/event_loop.hpp"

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

thread_local event_loop* current_loop = nullptr;

// The wake-up descriptor is told apart from sockets by this marker in the event data.
char wake_marker;

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::abort();
}

}  // namespace

event_loop::event_loop(socket_handler on_socket) : on_socket_(std::move(on_socket)) {
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) die("epoll_create1");
  wake_fd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_fd_ < 0) die("eventfd");
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLET;
  ev.data.ptr = &wake_marker;
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, wake_fd_, &ev) != 0) die("epoll_ctl");
  refresh_wall_clock();
}

event_loop::~event_loop() {
  if (wake_fd_ >= 0) ::close(wake_fd_);
  if (epfd_ >= 0) ::close(epfd_);
}

event_loop* event_loop::current() { return current_loop; }

int event_loop::add(fd_state& s) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = &s;
  return epoll_ctl(epfd_, EPOLL_CTL_ADD, s.fd, &ev) == 0 ? 0 : errno;
}

void event_loop::post_socket(int fd) {
  bool was_empty;
  {
    std::lock_guard<std::mutex> lock(posted_mu_);
    was_empty = posted_.empty();
    posted_.push_back(fd);
  }
  // Only the first socket of a batch needs a wake-up: the loop takes the whole batch at once.
  if (was_empty) {
    std::uint64_t one = 1;
    while (::write(wake_fd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
  }
}

void event_loop::take_posted() {
  std::uint64_t n;
  while (::read(wake_fd_, &n, sizeof n) < 0 && errno == EINTR) {
  }
  {
    std::lock_guard<std::mutex> lock(posted_mu_);
    taking_.swap(posted_);
  }
  for (int fd : taking_) on_socket_(*this, fd);
  taking_.clear();
}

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

void event_loop::run() {
  current_loop = this;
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
      void* p = events[i].data.ptr;
      if (p == &wake_marker) {
        take_posted();
        continue;
      }
      auto& s = *static_cast<fd_state*>(p);
      std::uint32_t e = events[i].events;
      // Errors and hang-ups make both directions "ready": the next system call reports them.
      if (e & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) s.readable = true;
      if (e & (EPOLLRDHUP | EPOLLERR | EPOLLHUP)) s.hup = true;
      if (e & (EPOLLOUT | EPOLLERR | EPOLLHUP)) s.writable = true;
      if (!s.waiter) continue;
      bool wake = s.waiting == fd_state::wait_kind::read ? s.readable : s.writable;
      if (!wake) continue;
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
