// The listener, the accept loops with their shared back-off and share rule, and the event loops that
// run the connections, each with the loop_context that its connections share. Every loop accepts
// from the one listening socket (registered exclusive, so a new connection wakes one waiting loop)
// and serves what it accepted itself: no hand-off between threads.
#include "server/server.hpp"

#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <mutex>

#include "io/event_loop.hpp"
#include "io/loop_share.hpp"
#include "io/socket.hpp"
#include "log/logger.hpp"
#include "server/accept_backoff.hpp"
#include "server/connection.hpp"
#include "server/loop_context.hpp"

namespace http {
namespace {

unsigned cpus_allowed() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? static_cast<unsigned>(n) : 1;
}

}  // namespace

// What the accept loops share: the share rule that keeps their loads even, the back-off after
// temporary failures (one sequence for the whole server, as if a single loop met every failure; see
// server/accept_backoff.hpp), and the error that ends serving.
struct http_server::accept_state {
  int fd = -1;
  std::string error_prefix;  // "accept tcp [::]:447: accept4: "
  const router* routes = nullptr;
  std::unique_ptr<io::loop_share> share;
  std::unique_ptr<accept_backoff> backoff;
  // Accepted sockets normally inherit their options from the listener; checked on the first one.
  std::atomic<int> options_inherited{-1};

  std::mutex mu;
  std::condition_variable ended;
  io::status fatal;  // the failure that ended accepting

  void fail(int err) {
    std::lock_guard<std::mutex> lock(mu);
    if (fatal.ok()) fatal = io::status::failure(err, error_prefix + io::error_text(err));
    ended.notify_all();
  }
};

namespace {

// Connections a loop takes before it waits again, at most: it goes on while accepts succeed. The
// connections already open on the loop wait meanwhile, so few; and few keep a burst spread over the
// loops. But a loop that takes few at a time drains a storm of connects (a load balancer opening
// thousands at once) so slowly that the kernel's queue overflows and the peers wait for their
// handshakes' second try, a second or more: while the queue is more than a quarter full, a loop takes
// many.
constexpr int accepts_per_wake = 4;
constexpr int accepts_per_wake_in_a_storm = 64;

bool temporary_accept_error(int err) {
  return err == EMFILE || err == ENFILE || err == ETIMEDOUT || err == ECONNRESET;
}

// One per loop: takes the connections this loop was woken for, while any are pending (up to
// accepts_per_wake per wake-up, more in a storm). While this loop serves what it took, the next pending
// connection wakes another waiting loop, and a loop that runs ahead of its share steps out (io::loop_share,
// asked before every accept), so a burst spreads over the loops.
io::detached accept_task(io::event_loop& loop, loop_context& context, std::size_t index,
                         http_server::accept_state& st) {
  io::attached_task task(loop);  // on the loop's list of live tasks until this coroutine ends
  io::fd_state ls;
  ls.fd = st.fd;
  io::fd_state& wake = loop.wake_state();
  bool listening = false;
  int taken = 0;                 // connections taken since the loop last waited
  int limit = accepts_per_wake;  // ... and how many it may take before it waits again
  for (;;) {
    if (!listening) {
      if (io::status s = loop.add_listener(ls); !s.ok()) {
        st.fail(s.code());
        co_return;
      }
      listening = true;
      ls.readable = true;  // connections may have arrived while this loop was out
    }
    if (!ls.readable && !wake.readable) {  // a wait: a new wake-up's batch begins
      taken = 0;
      limit = accepts_per_wake;
    }
    co_await loop.readable_either(ls, wake);
    // A wake-up comes from a loop that stepped out and leaves the listener to this one.
    if (wake.readable) loop.take_wake();
    // Whatever this wake-up does not take is reported again by the next wait (the listener is
    // level-triggered), after the events of the connections already open on this loop.
    ls.readable = false;

    // Out of the set while stepped out or waiting: a level-triggered listener would wake the loop
    // at once, and the kernel would keep offering it connections that it is not going to take.
    if (auto wait = st.backoff->delay_left(); wait.count() > 0) {
      loop.remove(ls);
      listening = false;
      co_await loop.sleep_for(wait);
      continue;
    }
    if (st.share->should_pause(index)) {
      loop.remove(ls);
      listening = false;
      do {
        co_await loop.readable(wake);
        loop.take_wake();
      } while (!st.share->resumable(index));
      continue;
    }

    st.backoff->accepting(index);
    int fd = ::accept4(st.fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd >= 0) {
      st.backoff->accepted(index);
      st.share->accepted(index);
      int inherited = st.options_inherited.load(std::memory_order_relaxed);
      if (inherited < 0) {
        inherited = io::has_accepted_options(fd) ? 1 : 0;
        st.options_inherited.store(inherited, std::memory_order_relaxed);
      }
      if (inherited == 0) io::set_accepted_options(fd);
      connection_task(loop, context, fd, *st.routes);
      // More may be pending: they are taken before the loop waits again, so that a stream of new
      // connections does not cost a wait each.
      if (++taken == accepts_per_wake && io::accept_queue_crowded(st.fd)) limit = accepts_per_wake_in_a_storm;
      if (taken < limit) ls.readable = true;
      continue;
    }
    int err = errno;
    // The kernel takes a descriptor before it looks at the queue, so with the table full accept4
    // fails even when no connection waits: a loop that lost the race for the last pending
    // connection, or tries right after a delay, when nothing has come. That is "nothing to take",
    // as EAGAIN would be, and no retry of the back-off.
    const bool nothing_to_take = (err == EMFILE || err == ENFILE) && !io::has_pending_connection(st.fd);
    if (temporary_accept_error(err) && !nothing_to_take) {
      auto wait = st.backoff->failed(index, st.error_prefix + io::error_text(err));
      loop.remove(ls);
      listening = false;
      co_await loop.sleep_for(wait);
      continue;
    }
    st.backoff->ended(index);
    if (err == EAGAIN || err == EWOULDBLOCK || nothing_to_take) continue;
    // Interrupted, or the peer gave up before we took it: take the next one.
    if (err == EINTR || err == ECONNABORTED) {
      ls.readable = true;
      continue;
    }
    st.fail(err);
    co_return;
  }
}

}  // namespace

http_server::http_server(const router& routes, unsigned loops, io::engine engine, const io::ring_tuning& ring)
    : routes_(routes), loop_count_(loops ? loops : cpus_allowed()), engine_(engine), ring_(ring) {}

http_server::~http_server() {
  // The server runs for the life of the process; a test that drops it leaves its threads running.
  for (auto& t : threads_) t.detach();
  for (auto& l : loops_) (void)l.release();
  (void)state_.release();
}

io::status http_server::listen(std::string_view address) {
  if (io::status s = io::listen_tcp(address, listen_fd_); !s.ok()) return s;
  // Every loop (and its descriptors) exists before the first one runs: once any connection is
  // served, the process holds all the descriptors it keeps for its whole life. They are kept only
  // when all are made; otherwise those made go, and their descriptors with them.
  // The loops share one engine: either all of them have a ring or all run on epoll.
  return io::event_loop::make_all(engine_, loop_count_, loops_, ring_);
}

std::vector<int> http_server::connections_per_loop() const {
  std::vector<int> counts;
  // Each loop's count includes its accept task.
  for (const auto& l : loops_) counts.push_back(l->live_tasks() - 1);
  return counts;
}

std::vector<io::engine> http_server::engine_per_loop() const {
  std::vector<io::engine> engines;
  for (const auto& l : loops_) engines.push_back(l->running_engine());
  return engines;
}

std::uint16_t http_server::port() const { return io::local_port(listen_fd_); }

io::status http_server::serve() {
  state_ = std::make_unique<accept_state>();
  accept_state& st = *state_;
  st.fd = listen_fd_;
  st.routes = &routes_;
  st.error_prefix = "accept tcp " + io::local_address_text(listen_fd_) + ": accept4: ";
  io::set_accepted_options(listen_fd_);
  std::vector<io::event_loop*> loops;
  for (auto& owned : loops_) loops.push_back(owned.get());
  st.share = std::make_unique<io::loop_share>(loops);
  st.backoff = std::make_unique<accept_backoff>(loops.size());
  // From here on a line for standard error is queued for a writer thread: a console that does not keep up
  // costs lines, never the loops' time.
  logger::start_console_writer();

  for (std::size_t i = 0; i < loops.size(); ++i) {
    io::event_loop* loop = loops[i];
    threads_.emplace_back([loop, i, &st] {
      loop_context context;  // this loop's for as long as it runs, which is for good
      loop->run([i, &st, &context](io::event_loop& l) { accept_task(l, context, i, st); });
    });
  }

  std::unique_lock<std::mutex> lock(st.mu);
  st.ended.wait(lock, [&st] { return !st.fatal.ok(); });
  ::close(listen_fd_);
  listen_fd_ = -1;
  return st.fatal;
}

io::status http_server::run(std::string_view address) {
  if (io::status s = listen(address); !s.ok()) return s;
  return serve();
}

}  // namespace http
