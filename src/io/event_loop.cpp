// The event loop: its epoll set, wake-up channel and timers, the epoll engine's loop, and the
// operations handed to whichever engine the loop runs on. Events only set readiness flags and resume
// the one coroutine waiting on a descriptor; all protocol work happens inside the resumed coroutines.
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
#include <latch>

#include "io/body_pipes.hpp"
#include "io/direct_io.hpp"
#include "io/ring_engine.hpp"

namespace io {
namespace {

// A failure of the kernel interface while serving, which nothing can mend.
[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::abort();
}

// The epoll events taken in one call.
constexpr int epoll_batch = 256;

}  // namespace

// The loops made together: each says on its own thread whether its ring started, and all wait until
// every one has, so that none serves before the engine of all of them is known.
struct engine_vote {
  explicit engine_vote(std::ptrdiff_t loops) : started(loops) {}
  std::latch started;
  std::atomic<bool> failed{false};
};

const char* engine_name(engine e) {
  switch (e) {
    case engine::automatic:
      return "automatic";
    case engine::epoll:
      return "epoll";
    case engine::io_uring:
      return "io_uring";
  }
  return "?";
}

status event_loop::make(engine e, std::unique_ptr<event_loop>& out, const ring_tuning& ring) {
  std::unique_ptr<event_loop> loop(new event_loop());
  if (status s = loop->open(e, ring); !s.ok()) return s;
  out = std::move(loop);
  return {};
}

status event_loop::make_all(engine e, std::size_t count, std::vector<std::unique_ptr<event_loop>>& out,
                            const ring_tuning& ring) {
  std::vector<std::unique_ptr<event_loop>> loops(count);
  for (auto& loop : loops)
    if (status s = make(e, loop, ring); !s.ok()) return s;
  // A ring is charged to locked memory, so the first loops may get theirs and the later ones not.
  const bool all_rings =
      std::all_of(loops.begin(), loops.end(), [](const auto& l) { return l->ring_ != nullptr; });
  auto vote = std::make_shared<engine_vote>(static_cast<std::ptrdiff_t>(count));
  for (auto& loop : loops) {
    if (!all_rings) loop->ring_.reset();
    loop->vote_ = vote;
  }
  out = std::move(loops);
  return {};
}

status event_loop::open(engine e, const ring_tuning& ring) {
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) return status::system(errno, "epoll_create1");
  wake_.fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_.fd < 0) return status::system(errno, "eventfd");
  if (status s = watch(wake_); !s.ok()) return s;
  wake_.readable = false;
  // The engine: io_uring unless epoll is asked for; a ring that cannot be made (the kernel or the
  // process refuses it, or it lacks the memory) leaves this loop on epoll.
  if (e != engine::epoll) (void)ring_engine::make(ring, epfd_, ring_);
  refresh_wall_clock();
  return {};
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

status event_loop::watch(fd_state& s) { return watch_for(s, EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET); }

status event_loop::watch_for(fd_state& s, std::uint32_t events) {
  epoll_event ev{};
  ev.events = events;
  ev.data.ptr = &s;
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, s.fd, &ev) != 0) return status::system(errno, "epoll_ctl");
  s.registered = true;
  return {};
}

status event_loop::add(fd_state& s) {
  if (!ring_) return watch(s);
  // With a ring the epoll set watches the socket for room to send, and so that a reset or hang-up
  // (reported whatever the mask) and the peer's end of stream always reach the connection, whatever
  // the ring's operations on it are doing (see ring_engine::saw_epoll_events). Input comes as the ring's
  // receives: watched here too, each arrival would wake the loop twice; the end of stream comes once.
  status st = watch_for(s, EPOLLOUT | EPOLLRDHUP | EPOLLET);
  if (st.ok()) ring_->add(s);
  return st;
}

status event_loop::add_listener(fd_state& s) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLEXCLUSIVE;
  ev.data.ptr = &s;
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, s.fd, &ev) != 0) return status::system(errno, "epoll_ctl");
  return {};
}

void event_loop::remove(fd_state& s) { epoll_ctl(epfd_, EPOLL_CTL_DEL, s.fd, nullptr); }

// ---- connection operations: each is its engine's ----

ssize_t event_loop::recv(fd_state& s, void* buf, std::size_t len) {
  return ring_ ? ring_->recv(s, buf, len) : direct::recv(s, buf, len);
}

ssize_t event_loop::send(fd_state& s, const iovec* iov, int count, int flags, bool last) {
  return ring_ ? ring_->send(s, iov, count, flags, last) : direct::send(s, iov, count, flags);
}

ssize_t event_loop::send_file(fd_state& s, splice_pipe& p, const block_pipes* pipes, int file_fd,
                              off_t* offset, std::size_t count, bool more_follows) {
  if (ring_ && !ring_->may_send_directly(s)) return -1;
  return p.send(s, pipes, file_fd, offset, count, more_follows);
}

void event_loop::shutdown_write(fd_state& s) { ring_ ? ring_->shutdown_write(s) : direct::shutdown_write(s); }

int event_loop::unacknowledged(fd_state& s) {
  return ring_ ? ring_->unacknowledged(s) : direct::unacknowledged(s);
}

bool event_loop::close_now(fd_state& s) { return ring_ ? ring_->close(s) : direct::close(s); }

void event_loop::arm(fd_state& s) { ring_->arm(s); }

// ---- time ----

std::uint64_t event_loop::add_timer(clock::time_point when, std::coroutine_handle<> h, bool cancellable) {
  timer t{when, timer_seq_++, h};
  if (cancellable) {
    if (free_slots_.empty()) {
      slot_generations_.push_back(0);
      free_slots_.reserve(slot_generations_.size());  // so that freeing a slot never allocates
      free_slots_.push_back(static_cast<std::uint32_t>(slot_generations_.size() - 1));
    }
    t.slot = free_slots_.back() + 1;
    t.generation = slot_generations_[t.slot - 1];
  }
  timers_.push_back(t);
  std::push_heap(timers_.begin(), timers_.end(), std::greater<>{});
  if (!cancellable) return 0;
  free_slots_.pop_back();  // taken only once the timer is in: a failed push leaves the slot free
  return std::uint64_t{t.slot} << 32 | t.generation;
}

bool event_loop::release_slot(std::uint32_t slot, std::uint32_t generation) {
  std::uint32_t& current = slot_generations_[slot - 1];
  if (current != generation) return false;
  ++current;
  free_slots_.push_back(slot - 1);
  return true;
}

void event_loop::cancel_timer(std::uint64_t ticket) {
  if (ticket != 0) release_slot(static_cast<std::uint32_t>(ticket >> 32), static_cast<std::uint32_t>(ticket));
}

int event_loop::next_timeout_ms() {
  clock::time_point next = clock::time_point::max();
  if (!timers_.empty()) next = timers_.front().when;
  if (ring_) next = std::min(next, ring_->next_deadline());
  if (next == clock::time_point::max()) return -1;
  auto left = next - clock::now();
  if (left <= clock::duration::zero()) return 0;
  // Round up so that a wake-up never comes before the deadline.
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
  return ms > 1000000 ? 1000000 : static_cast<int>(ms);
}

void event_loop::run_timers() {
  auto now = clock::now();
  while (!timers_.empty() && timers_.front().when <= now) {
    std::pop_heap(timers_.begin(), timers_.end(), std::greater<>{});
    const timer t = timers_.back();
    timers_.pop_back();
    if (t.slot != 0 && !release_slot(t.slot, t.generation)) continue;  // cancelled
    t.h.resume();
  }
}

void event_loop::refresh_wall_clock() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME_COARSE, &ts);
  wall_seconds_ = ts.tv_sec;
}

// ---- the loop ----

void event_loop::dispatch(int n, const void* events) {
  const auto* ev = static_cast<const epoll_event*>(events);
  for (int i = 0; i < n; ++i) {
    auto& s = *static_cast<fd_state*>(ev[i].data.ptr);
    std::uint32_t e = ev[i].events;
    // Errors and hang-ups make both directions "ready": the next system call reports them.
    if (e & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) s.readable = true;
    if (e & (EPOLLRDHUP | EPOLLERR | EPOLLHUP)) s.hup = true;
    if (e & (EPOLLOUT | EPOLLERR | EPOLLHUP)) s.writable = true;
    resume_if_ready(s);
  }
}

// Dispatches what the epoll set has ready now, without waiting; the ring engine first takes what
// concerns the sockets whose input and sends it carries.
void event_loop::poll_epoll() {
  epoll_event events[epoll_batch];
  const int n = epoll_wait(epfd_, events, epoll_batch, 0);
  if (n <= 0) return;
  ring_->saw_epoll_events(events, n);
  dispatch(n, events);
}

void event_loop::run(const std::function<void(event_loop&)>& start) {
  // A write to a peer that is gone must fail with EPIPE, not end the process. sendfile has no
  // MSG_NOSIGNAL, so the signal is blocked on loop threads (the console writer lets it through for
  // its own streams).
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  start_ring();
  running_.store(ring_ ? engine::io_uring : engine::epoll, std::memory_order_release);
  if (start) start(*this);
  if (ring_) run_ring();
  run_epoll();
}

// The ring belongs to the thread that runs it; one that cannot be started leaves the loop on epoll,
// and with it every loop made together with this one.
void event_loop::start_ring() {
  const bool started = !ring_ || ring_->start().ok();
  if (vote_) {
    if (!started) vote_->failed.store(true);
    vote_->started.arrive_and_wait();
    if (vote_->failed.load()) ring_.reset();
  } else if (!started) {
    ring_.reset();
  }
}

void event_loop::run_epoll() {
  for (;;) epoll_turn();
}

// One turn on the epoll set: waits until it reports something or the next timer is due, dispatches
// what it reported (a ring first sees what concerns its sockets) and runs the timers whose time has come.
void event_loop::epoll_turn() {
  epoll_event events[epoll_batch];
  const int n = epoll_wait(epfd_, events, epoll_batch, next_timeout_ms());
  if (n < 0) {
    if (errno != EINTR) die("epoll_wait");
    return;
  }
  refresh_wall_clock();
  if (ring_) {
    ring_->waited_on_epoll();
    ring_->saw_epoll_events(events, n);
  }
  dispatch(n, events);
  run_timers();
}

void event_loop::run_ring() {
  ring_engine& r = *ring_;
  r.watch_epoll();
  for (;;) {
    if (!r.wait(next_timeout_ms())) die("io_uring_enter");
    refresh_wall_clock();
    // Completions in the order they came; the epoll set's readiness, among them, is the loop's.
    bool watching = true;
    while (r.complete_until_epoll()) {
      poll_epoll();
      // A ring that carries no socket has nothing to report but the set's readiness (connections
      // answered in their first turn, one per request, never reach it): the loop then waits on the
      // set directly, as the epoll engine does, one system call per turn instead of two, until a
      // socket is taken on. The wait on the set goes back into the ring only then, so that it looks
      // at the set afresh (one left there would not see what a direct wait had already taken).
      watching = !r.holds_nothing();
      if (watching) r.watch_epoll();
    }
    run_timers();
    // Sockets closed while the ring still sent to them: past their time, the send goes.
    r.cancel_overdue_sends();
    while (!watching) {
      if (!r.holds_nothing()) {
        r.watch_epoll();
        break;
      }
      epoll_turn();
    }
  }
}

}  // namespace io
