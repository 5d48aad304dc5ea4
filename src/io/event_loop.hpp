// One event loop per thread: an epoll set and a timer heap. Sockets are registered once,
// edge-triggered, for input and output; a coroutine tries its system call first and waits here only
// after EAGAIN. A listening socket shared by several loops is registered level-triggered and
// exclusive, so one waiting loop (not all) wakes for each new connection.
//
// Thread rules: a loop is used only on its own thread, after run() started it.
#pragma once

#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <vector>

namespace io {

// Readiness of one registered descriptor and the one coroutine waiting on it. Owned by the
// connection; it must stay at the same address while the descriptor is registered.
struct fd_state {
  enum class wait_kind : std::uint8_t { none, read, write, either };
  int fd = -1;
  bool readable = true;  // optimistic: the first read is always tried
  bool writable = true;
  bool hup = false;  // the peer shut down or reset: a short read no longer means "drained"
  bool registered = false;  // in the loop's epoll set (add() succeeded)
  wait_kind waiting = wait_kind::none;
  std::coroutine_handle<> waiter;

  bool ready_for(wait_kind k) const {
    switch (k) {
      case wait_kind::read:
        return readable;
      case wait_kind::write:
        return writable;
      case wait_kind::either:
        return readable || writable;
      case wait_kind::none:
        break;
    }
    return false;
  }
};

// A node in the loop's list of live tasks. A suspended coroutine is otherwise referenced only by
// the kernel's epoll set; the list keeps every live one reachable (for leak checkers and debuggers).
struct task_link {
  task_link* prev = nullptr;
  task_link* next = nullptr;
};

class event_loop {
 public:
  using clock = std::chrono::steady_clock;
  event_loop();
  ~event_loop();
  event_loop(const event_loop&) = delete;
  event_loop& operator=(const event_loop&) = delete;

  // Runs the loop on the calling thread, first calling `start` there; does not return.
  [[noreturn]] void run(const std::function<void(event_loop&)>& start);

  // Registers `s.fd` edge-triggered for input, output and peer shutdown. Returns 0 or an errno value.
  // Readiness the descriptor already has is reported by the next wait, so registering late loses
  // no edge.
  int add(fd_state& s);
  // Registers a listening socket, level-triggered and exclusive. Returns 0 or an errno value.
  int add_listener(fd_state& s);
  // Takes a descriptor out of the set (while it stays open).
  void remove(fd_state& s);

  // Adds a live task to the loop's list; detach() before the task's frame goes away.
  void attach(task_link& l) {
    l.prev = &tasks_;
    l.next = tasks_.next;
    if (tasks_.next) tasks_.next->prev = &l;
    tasks_.next = &l;
  }
  static void detach(task_link& l) {
    if (l.prev) l.prev->next = l.next;
    if (l.next) l.next->prev = l.prev;
    l.prev = l.next = nullptr;
  }

  // Awaitables. Each suspends the calling coroutine until the descriptor is ready again or the time
  // has come. A descriptor that is already ready does not suspend.
  struct readiness_awaiter {
    event_loop& loop;
    fd_state& s;
    fd_state::wait_kind kind;
    bool await_ready() const noexcept { return s.ready_for(kind); }
    void await_suspend(std::coroutine_handle<> h) noexcept {
      s.waiting = kind;
      s.waiter = h;
    }
    void await_resume() const noexcept {}
  };
  readiness_awaiter readable(fd_state& s) { return {*this, s, fd_state::wait_kind::read}; }
  readiness_awaiter writable(fd_state& s) { return {*this, s, fd_state::wait_kind::write}; }
  readiness_awaiter readable_or_writable(fd_state& s) { return {*this, s, fd_state::wait_kind::either}; }

  struct sleep_awaiter {
    event_loop& loop;
    clock::time_point until;
    bool await_ready() const noexcept { return false; }
    void await_suspend(std::coroutine_handle<> h) { loop.add_timer(until, h); }
    void await_resume() const noexcept {}
  };
  sleep_awaiter sleep_for(std::chrono::milliseconds d) { return {*this, clock::now() + d}; }

  // Wall-clock seconds since the epoch, read once per loop iteration.
  std::int64_t wall_seconds() const { return wall_seconds_; }

 private:
  struct timer {
    clock::time_point when;
    std::uint64_t seq;
    std::coroutine_handle<> h;
    bool operator>(const timer& o) const { return when != o.when ? when > o.when : seq > o.seq; }
  };

  void add_timer(clock::time_point when, std::coroutine_handle<> h);
  int next_timeout_ms();
  void run_timers();
  void refresh_wall_clock();

  int epfd_ = -1;
  task_link tasks_;
  std::vector<timer> timers_;  // min-heap on (when, seq)
  std::uint64_t timer_seq_ = 0;
  std::int64_t wall_seconds_ = 0;
};

}  // namespace io
