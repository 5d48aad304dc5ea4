// One event loop per thread: the connection operations, the awaitables that suspend a coroutine until
// its descriptor is ready or its time has come, the timers and the list of live tasks. One of two
// engines, chosen when the loop is made, carries the operations:
//
// - epoll (here): sockets are registered once, edge-triggered, for input and output; a coroutine makes
//   its system call first (io/direct_io.hpp) and waits here only after EAGAIN.
// - io_uring (io/ring_engine.hpp): waits for input are left in a ring that receives into buffers of its
//   own, sends are copied and handed to the ring, and one system call per iteration submits and waits.
//
// Both offer the same operations and awaitables, with the readiness flags of fd_state meaning the same:
// "try the call". A listening socket and the wake-up channel are watched by the loop's epoll set with
// either engine, level-triggered and exclusive for the listener, so one waiting loop (not all) wakes
// for each new connection; the io_uring engine waits on that set through the ring, or directly while
// the ring carries no socket.
//
// Thread rules: a loop is made on any thread and used only on its own, after run() started it; only
// live_tasks() and wake() may be called from other threads.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "io/fd_state.hpp"
#include "io/ring_tuning.hpp"
#include "io/status.hpp"

namespace io {

// Which kernel interface a loop uses. `automatic` is io_uring where the kernel and the process allow
// it (see uring::available), epoll otherwise.
enum class engine { automatic, epoll, io_uring };
// "automatic", "epoll" or "io_uring".
const char* engine_name(engine e);

class event_loop;
class ring_engine;
class splice_pipe;
class block_pipes;
struct engine_vote;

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
  // Makes a loop on engine `e` into `out`. Fails, leaving `out` as it was, only when the loop's own
  // descriptors cannot be made ("eventfd: too many open files"); a ring that cannot be made leaves the
  // loop on epoll.
  // `ring`: the tuning of an io_uring loop's ring and buffers.
  static status make(engine e, std::unique_ptr<event_loop>& out, const ring_tuning& ring = {});
  // Makes `count` loops into `out` that share one engine: unless epoll is asked for, every loop has its
  // ring or none has (one that cannot be made, or started on its thread in run(), puts them all on
  // epoll), so a process never serves some connections on each. Fails as make() does, leaving `out`
  // as it was.
  static status make_all(engine e, std::size_t count, std::vector<std::unique_ptr<event_loop>>& out,
                         const ring_tuning& ring = {});
  ~event_loop();
  event_loop(const event_loop&) = delete;
  event_loop& operator=(const event_loop&) = delete;

  // Runs the loop on the calling thread, first calling `start` there; does not return.
  [[noreturn]] void run(const std::function<void(event_loop&)>& start);

  // The engine the loop runs on, epoll or io_uring, once run() has settled it on the loop's thread
  // (a ring that cannot be started there leaves the loop on epoll); `automatic` until then. Any thread.
  engine running_engine() const { return running_.load(std::memory_order_acquire); }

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
  // sendfile(2), or, where the file's bytes are also in `pipes`, tee and splice through the
  // connection's pipe `p` (io/body_pipes.hpp); on io_uring once the ring holds none of the bytes.
  // `more_follows`: bytes will follow the file's (see splice_pipe::send).
  ssize_t send_file(fd_state& s, splice_pipe& p, const block_pipes* pipes, int file_fd, off_t* offset,
                    std::size_t count, bool more_follows = false);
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
      if (loop.ring_) loop.arm(s);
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

  // Suspends until the descriptor is readable or the time `until` has come, whichever comes first;
  // afterwards neither holds the coroutine.
  struct readable_until_awaiter {
    event_loop& loop;
    fd_state& s;
    clock::time_point until;
    std::uint64_t timer = 0;
    bool await_ready() const noexcept { return s.readable; }
    void await_suspend(std::coroutine_handle<> h) {
      timer = loop.add_timer(until, h, true);
      s.waiting = fd_state::wait_kind::read;
      s.waiter = h;
      if (loop.ring_) loop.arm(s);
    }
    void await_resume() noexcept {
      loop.cancel_timer(timer);
      s.waiter = nullptr;
      s.waiting = fd_state::wait_kind::none;
    }
  };
  readable_until_awaiter readable_until(fd_state& s, clock::time_point until) { return {*this, s, until}; }

  // Wall-clock seconds since the epoch, read once per loop iteration.
  std::int64_t wall_seconds() const { return wall_seconds_; }

 private:
  // A cancellable timer holds a slot of `slot_generations_` (`slot` is its index plus one) and that
  // slot's generation when it was set; cancelling or firing it moves the generation on and frees the
  // slot. A cancelled timer stays in the heap until its time and is then dropped, its generation
  // being out of date.
  struct timer {
    clock::time_point when;
    std::uint64_t seq;
    std::coroutine_handle<> h;
    std::uint32_t slot = 0;  // 0: not cancellable
    std::uint32_t generation = 0;
    bool operator>(const timer& o) const { return when != o.when ? when > o.when : seq > o.seq; }
  };

  event_loop() = default;
  status open(engine e,
              const ring_tuning& ring);  // the descriptors and the engine; the destructor closes what it made
  status watch_for(fd_state& s, std::uint32_t events);  // adds `s` to the epoll set for `events`
  void start_ring();  // on the loop's thread: every loop of its vote keeps its ring, or none does
  // Returns, if `cancellable`, the ticket that cancel_timer() takes (never 0), else 0.
  std::uint64_t add_timer(clock::time_point when, std::coroutine_handle<> h, bool cancellable = false);
  void cancel_timer(std::uint64_t ticket);  // before or after the timer fired; 0: nothing
  bool release_slot(std::uint32_t slot, std::uint32_t generation);  // false: already fired or cancelled
  int next_timeout_ms();  // until the next timer or ring deadline; -1 for none
  void run_timers();      // resumes the sleepers whose time has come
  void refresh_wall_clock();
  void arm(fd_state& s);                     // a wait, on an io_uring loop
  bool close_now(fd_state& s);               // true: closed; false: the ring lets go later
  void dispatch(int n, const void* events);  // applies epoll events to their fd_states
  void poll_epoll();                         // dispatches what the epoll set has ready now
  void epoll_turn();                         // waits on the epoll set, then dispatches and runs the timers
  [[noreturn]] void run_epoll();
  [[noreturn]] void run_ring();

  int epfd_ = -1;
  std::unique_ptr<ring_engine> ring_;  // null: the epoll engine
  std::shared_ptr<engine_vote> vote_;  // the loops made together by make_all, if this is one of them
  fd_state wake_;                      // an eventfd
  task_link tasks_;
  std::vector<timer> timers_;  // min-heap on (when, seq)
  std::uint64_t timer_seq_ = 0;
  std::vector<std::uint32_t> slot_generations_;
  std::vector<std::uint32_t> free_slots_;
  std::int64_t wall_seconds_ = 0;
  std::atomic<engine> running_{engine::automatic};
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
  // The task does nothing more but wait for its end (a connection that is only delivering what it
  // sent): it leaves the loop's count of live tasks early, as the count weighs the loops' shares of
  // new work, which such a task no longer takes part in.
  void retire() { event_loop::detach(link_); }
  attached_task(const attached_task&) = delete;
  attached_task& operator=(const attached_task&) = delete;

 private:
  task_link link_;
};

}  // namespace io
