// One event loop per thread, on one of two engines chosen when the loop is made:
//
// - epoll: sockets are registered once, edge-triggered, for input and output; a coroutine makes its
//   system call first and waits here only after EAGAIN.
// - io_uring: the first time a connection has to wait for input it leaves a multishot receive in
//   the ring, which from then on delivers every arrival into one of the loop's provided buffers;
//   what it sends is copied into a buffer of the socket's and sent by the ring; it waits for room to
//   send through the loop's epoll set. Everything queued in one iteration goes to the kernel with
//   the one system call that also waits for the next completions.
//
// Both offer the same operations (recv, send, sendfile, shutdown_write, close) and the same
// awaitables, with the readiness flags of fd_state meaning the same: "try the call". A listening
// socket and the wake-up channel are watched by an epoll set in both engines, level-triggered and
// exclusive for the listener, so one waiting loop (not all) wakes for each new connection; the
// io_uring engine waits on that set through the ring.
//
// Thread rules: a loop is used only on its own thread, after run() started it; only live_tasks()
// and wake() may be called from other threads.
#pragma once

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include <sys/types.h>
#include <sys/uio.h>

#include "io/status.hpp"

namespace io {

// Which kernel interface a loop uses. `automatic` is io_uring where the kernel and the process allow
// it (see uring::available), epoll otherwise.
enum class engine { automatic, epoll, io_uring };

// Readiness of one connection socket (or watched descriptor) and the one coroutine waiting on it.
// Owned by the connection; it must stay at the same address while the loop may refer to it, that
// is until close() has finished. Small, as every idle connection has one: the io_uring engine's own
// state for the socket lives in the same 24 bytes.
struct fd_state {
  enum class wait_kind : std::uint8_t { none, read, write, either };
  int fd = -1;
  bool readable : 1 = true;  // optimistic: the first read is always tried
  bool writable : 1 = true;
  bool hup : 1 = false;         // the peer shut down or reset: a short read no longer means "drained"
  bool registered : 1 = false;  // add() or watch() succeeded
  bool in_ring : 1 = false;     // a connection socket of an io_uring loop: waits are left in the ring
  // The io_uring engine's, untouched by epoll: operations in the ring; what receives brought and
  // the connection has not yet taken (a queue of provided buffers from `buffer_id`, read up to
  // `offset` in the first, then, when `ended`, the end of stream or an error: `result` 0 or
  // -errno); bytes held for sending in send slot `out`.
  bool recv_armed : 1 = false;     // a multishot receive: it delivers until it ends or is cancelled
  bool recv_stopping : 1 = false;  // ... and it has been asked to end
  bool in_epoll : 1 = false;    // watched by the loop's epoll set for room to send
  bool send_armed : 1 = false;
  bool send_stopping : 1 = false;  // the send has been cancelled: what it has not sent is dropped
  bool received : 1 = false;
  bool ended : 1 = false;
  bool shut_pending : 1 = false;  // shutdown(SHUT_WR) once the held bytes are sent
  bool closing : 1 = false;       // close() waits for the ring to let go of the socket
  wait_kind waiting = wait_kind::none;
  std::uint8_t send_error = 0;  // the errno of a failed send
  std::uint16_t buffer_id = 0xffff;  // none
  std::uint16_t offset = 0;
  std::int16_t result = 0;
  std::uint16_t out = 0;  // 0: nothing held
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
static_assert(sizeof(fd_state) <= 24);

class event_loop;

// A node in the loop's list of live tasks. A suspended coroutine is otherwise referenced only by
// the kernel (its epoll set or its ring); the list keeps every live one reachable (for leak checkers
// and debuggers).
// The list's length is the loop's load: every connection is one task.
struct task_link {
  task_link* prev = nullptr;
  task_link* next = nullptr;
  event_loop* loop = nullptr;  // set while attached
};

class event_loop {
 public:
  using clock = std::chrono::steady_clock;
  explicit event_loop(engine e = engine::automatic);
  ~event_loop();
  event_loop(const event_loop&) = delete;
  event_loop& operator=(const event_loop&) = delete;

  // Runs the loop on the calling thread, first calling `start` there; does not return.
  [[noreturn]] void run(const std::function<void(event_loop&)>& start);

  // Registers a connection socket before its first wait. Readiness the descriptor already has is
  // reported by the next wait, so registering late loses no edge.
  status add(fd_state& s);
  // Watches any descriptor for readiness only (edge-triggered), outside the connection operations.
  status watch(fd_state& s);
  // Watches a listening socket, level-triggered and exclusive.
  status add_listener(fd_state& s);
  // Stops watching a descriptor given to watch() or add_listener() (while it stays open).
  void remove(fd_state& s);

  // Operations on a connection socket, each like its system call (-1 and errno on failure). They
  // keep the readiness flags: EAGAIN, and a short read while the peer has not ended its side, clear
  // them. With io_uring a send returns once the bytes are in the ring's hands; a failure to deliver
  // them is reported by the next send. `last`: the connection ends after these bytes, so they go
  // to the kernel now, as on epoll, and the end that follows (shutdown, close, the wait for the
  // peer) is the same on both engines; while the ring still holds earlier bytes, EAGAIN.
  ssize_t recv(fd_state& s, void* buf, std::size_t len);
  ssize_t send(fd_state& s, const iovec* iov, int count, int flags, bool last = false);
  ssize_t sendfile(fd_state& s, int file_fd, off_t* offset, std::size_t count);
  // Ends the sending side after everything sent so far.
  void shutdown_write(fd_state& s);
  // Bytes sent and not yet acknowledged by the peer, or not yet sent; the end of stream counts one.
  int unacknowledged(fd_state& s);
  // Closes the socket, suspending while the ring still holds operations on it. What was sent still
  // goes out: bytes that the ring holds are sent first (for at most a few seconds), then the
  // descriptor is closed. Afterwards `s` may go.
  struct close_awaiter {
    event_loop& loop;
    fd_state& s;
    bool await_ready() { return loop.close_now(s); }
    void await_suspend(std::coroutine_handle<> h) noexcept { s.waiter = h; }
    void await_resume() const noexcept {}
  };
  close_awaiter close(fd_state& s) { return {*this, s}; }

  // Adds a live task to the loop's list; detach() before the task's frame goes away. Detaching a
  // link that is not attached does nothing.
  void attach(task_link& l) {
    l.prev = &tasks_;
    l.next = tasks_.next;
    l.loop = this;
    if (tasks_.next) tasks_.next->prev = &l;
    tasks_.next = &l;
    // Only this thread changes the count, so a plain store suffices; others merely read it.
    live_.store(live_.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
  }
  static void detach(task_link& l) {
    if (!l.loop) return;
    if (l.prev) l.prev->next = l.next;
    if (l.next) l.next->prev = l.prev;
    std::atomic<int>& live = l.loop->live_;
    live.store(live.load(std::memory_order_relaxed) - 1, std::memory_order_relaxed);
    l.prev = l.next = nullptr;
    l.loop = nullptr;
  }
  // The number of attached tasks. Any thread; a moment's value, not synchronised with anything.
  int live_tasks() const { return live_.load(std::memory_order_relaxed); }

  // Makes wake_state() readable, from any thread. Wake-ups that come before the waiter looks are
  // merged into one.
  void wake();
  // The wake-up channel: await it like any descriptor, then take_wake() before acting on it.
  fd_state& wake_state() { return wake_; }
  void take_wake();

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
      if (s.in_ring) loop.arm(s);
    }
    void await_resume() const noexcept {}
  };
  readiness_awaiter readable(fd_state& s) { return {*this, s, fd_state::wait_kind::read}; }
  readiness_awaiter writable(fd_state& s) { return {*this, s, fd_state::wait_kind::write}; }
  readiness_awaiter readable_or_writable(fd_state& s) { return {*this, s, fd_state::wait_kind::either}; }

  // Suspends until either watched descriptor is readable; afterwards neither holds the coroutine.
  struct either_awaiter {
    fd_state& a;
    fd_state& b;
    bool await_ready() const noexcept { return a.readable || b.readable; }
    void await_suspend(std::coroutine_handle<> h) noexcept {
      a.waiting = b.waiting = fd_state::wait_kind::read;
      a.waiter = b.waiter = h;
    }
    void await_resume() const noexcept {
      a.waiter = b.waiter = nullptr;
      a.waiting = b.waiting = fd_state::wait_kind::none;
    }
  };
  either_awaiter readable_either(fd_state& a, fd_state& b) { return {a, b}; }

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
  struct ring_engine;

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
  void arm(fd_state& s);
  bool close_now(fd_state& s);
  void completed(std::uint64_t data, int res, std::uint32_t flags);
  void dispatch(int n, const void* events);
  [[noreturn]] void run_epoll();
  [[noreturn]] void run_ring();

  int epfd_ = -1;
  std::unique_ptr<ring_engine> ring_;  // null: epoll
  fd_state wake_;  // an eventfd
  task_link tasks_;
  std::vector<timer> timers_;  // min-heap on (when, seq)
  std::uint64_t timer_seq_ = 0;
  std::int64_t wall_seconds_ = 0;
  // Read by the other loops on every accept, written here on every attach and detach: a line of its
  // own, so that reading it does not disturb the fields above.
  alignas(64) std::atomic<int> live_{0};
};

// A task's place on its loop's list of live tasks for as long as the task lives: attached when made,
// detached when it goes (with the locals of a coroutine that ends, whichever way it ends).
class attached_task {
 public:
  explicit attached_task(event_loop& loop) { loop.attach(link_); }
  ~attached_task() { event_loop::detach(link_); }
  attached_task(const attached_task&) = delete;
  attached_task& operator=(const attached_task&) = delete;

 private:
  task_link link_;
};

}  // namespace io
