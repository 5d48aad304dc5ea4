// The event loop and its two engines. Events only set readiness flags and resume the one coroutine
// waiting on a descriptor; all protocol work happens inside the resumed coroutines.
#include "io/event_loop.hpp"

#include <linux/sockios.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "io/uring.hpp"

namespace io {
namespace {

[[noreturn]] void die(const char* what) {
  std::perror(what);
  std::abort();
}

// Ring sizes. Each connection has at most a receive and a send in the ring, plus their
// cancellations; completions beyond the ring's size wait in the kernel, none is lost.
constexpr unsigned ring_entries = 1024;
constexpr unsigned completion_entries = 8192;
// Provided receive buffers: one is held only from a receive's completion until the connection has
// copied it into its own buffer, so few serve many connections. When they run out, a receive
// completes with ENOBUFS and the connection reads with a system call instead. A request head of up
// to a kilobyte, or 16 pipelined ones, arrives in one; what is longer is read on with system calls.
// The kernel takes them in turn, so every one handed out is soon in memory: they are small, and
// handed out a few at a time, when receives find none left.
constexpr unsigned receive_buffers = 512;
constexpr unsigned receive_buffers_at_first = 16;
constexpr unsigned receive_buffer_size = 1024;
static_assert(receive_buffer_size <= 32767, "a receive's result is kept in 16 bits");
static_assert(receive_buffers < 0xffff, "buffer numbers are kept in 16 bits, with one to spare");
// A socket's receive goes on delivering while the connection is busy elsewhere; past this many
// buffers waiting to be taken it is asked to stop (the rest waits in the socket, bounded by TCP).
constexpr unsigned buffers_held_per_socket = 4;
// What one socket's sends may hold in the ring's hands before a send must wait. A slot's buffer
// is sized to what it is given (from 512 bytes up); only buffers of up to 4 KiB are kept for
// reuse, and only so many of them.
constexpr std::uint32_t send_capacity = 16384;
constexpr std::uint32_t smallest_send_buffer = 512;
constexpr std::uint32_t largest_kept_send_buffer = 4096;
constexpr std::size_t spare_send_buffers = 16;
// A socket closed while the ring still sends to it stays open this long at most; past it the send
// is cancelled and the socket closed, as a close with unsent bytes would drop them.
constexpr auto close_delivery_limit = std::chrono::seconds(5);

// What a completion is for: the operation in the low bits, the socket's fd_state above them (it
// stays in place until the ring has let go of it: see close_now).
enum op : std::uint8_t { op_recv = 1, op_send, op_cancel, op_epoll };
static_assert(alignof(fd_state) >= 8);

std::uint64_t tag(op o, fd_state* s = nullptr) { return reinterpret_cast<std::uint64_t>(s) | o; }

}  // namespace

struct event_loop::ring_engine {
  struct send_slot {
    std::uint32_t len = 0;  // bytes held; those of the send in the ring come first
    std::uint32_t cap = 0;
    int flags = 0;  // for the bytes not yet handed over
    std::unique_ptr<char[]> data;
  };
  struct closing_socket {
    fd_state* s;
    clock::time_point by;
  };

  uring ring;
  std::vector<send_slot> slots{1};  // slot 0 stands for "none"
  std::vector<std::uint16_t> free_slots;
  std::size_t spare = 0;  // buffers kept among the free slots
  std::vector<closing_socket> closing;  // closed by their owners while bytes were still held
  bool epoll_armed = false;
  // Received buffers waiting in a socket's queue: their length and the next one in the queue.
  static constexpr std::uint16_t no_buffer = 0xffff;
  std::vector<std::uint16_t> buffer_length = std::vector<std::uint16_t>(receive_buffers);
  std::vector<std::uint16_t> next_buffer = std::vector<std::uint16_t>(receive_buffers, no_buffer);

  // Gives every buffer of the socket's queue back to the kernel.
  void drop_received(fd_state& s) {
    while (s.buffer_id != no_buffer) {
      const std::uint16_t id = s.buffer_id;
      s.buffer_id = next_buffer[id];
      ring.recycle(id);
    }
    s.offset = 0;
    s.received = s.ended = false;
  }

  // A slot for a socket's held bytes; 0 when every slot number is in use.
  std::uint16_t take_slot() {
    std::uint16_t i;
    if (!free_slots.empty()) {
      i = free_slots.back();
      free_slots.pop_back();
      if (slots[i].data) --spare;
    } else {
      if (slots.size() > 0xffff) return 0;
      i = static_cast<std::uint16_t>(slots.size());
      slots.emplace_back();
    }
    slots[i].len = 0;
    slots[i].flags = 0;
    return i;
  }
  void give_back(std::uint16_t i) {
    send_slot& b = slots[i];
    if (b.data && (b.cap > largest_kept_send_buffer || spare >= spare_send_buffers)) {
      b.data.reset();
      b.cap = 0;
    }
    if (b.data) ++spare;
    free_slots.push_back(i);
  }
  // Room for `want` more bytes, as far as the slot can grow: only while the ring holds none of them.
  void reserve(send_slot& b, std::size_t want) {
    if (b.len != 0 || b.cap >= want) return;
    std::uint32_t cap = smallest_send_buffer;
    while (cap < want && cap < send_capacity) cap *= 2;
    if (cap <= b.cap) return;
    b.data.reset(new char[cap]);
    b.cap = cap;
  }

  void arm_recv(fd_state& s) {
    io_uring_sqe* e = ring.sqe();
    e->opcode = IORING_OP_RECV;
    e->fd = s.fd;
    e->len = 0;  // each completion fills one selected buffer
    e->flags = IOSQE_BUFFER_SELECT;
    e->buf_group = 0;
    // Multishot: armed once, it delivers every arrival, so a keep-alive connection submits nothing
    // per request to read the next one. It is left in the ring only after a read found the socket
    // empty: wait for input first instead of trying it again.
    e->ioprio = IORING_RECV_MULTISHOT | IORING_RECVSEND_POLL_FIRST;
    e->user_data = tag(op_recv, &s);
    s.recv_armed = true;
    s.recv_stopping = false;
  }
  void arm_send(fd_state& s) {
    send_slot& b = slots[s.out];
    io_uring_sqe* e = ring.sqe();
    e->opcode = IORING_OP_SEND;
    e->fd = s.fd;
    e->addr = reinterpret_cast<std::uint64_t>(b.data.get());
    e->len = b.len;
    // Whole: the kernel keeps sending until every byte is out (or the connection fails).
    e->msg_flags = static_cast<std::uint32_t>(b.flags | MSG_NOSIGNAL | MSG_WAITALL);
    e->user_data = tag(op_send, &s);
    s.send_armed = true;
  }
  void cancel(std::uint64_t target) {
    io_uring_sqe* e = ring.sqe();
    e->opcode = IORING_OP_ASYNC_CANCEL;
    e->fd = -1;
    e->addr = target;
    e->user_data = tag(op_cancel);
  }
  void arm_epoll(int epfd) {
    io_uring_sqe* e = ring.sqe();
    e->opcode = IORING_OP_POLL_ADD;
    e->fd = epfd;
    e->poll32_events = POLLIN;
    e->user_data = tag(op_epoll);
    epoll_armed = true;
  }
};

event_loop::event_loop(engine e) {
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) die("epoll_create1");
  wake_.fd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (wake_.fd < 0) die("eventfd");
  if (!watch(wake_).ok()) die("epoll_ctl");
  wake_.readable = false;
  if (e != engine::epoll && uring::available()) {
    auto r = std::make_unique<ring_engine>();
    if (r->ring.setup(ring_entries, completion_entries).ok() &&
        r->ring.setup_buffers(receive_buffers, receive_buffer_size, receive_buffers_at_first).ok())
      ring_ = std::move(r);
  }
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

status event_loop::watch(fd_state& s) {
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET;
  ev.data.ptr = &s;
  if (epoll_ctl(epfd_, EPOLL_CTL_ADD, s.fd, &ev) != 0) return status::system(errno, "epoll_ctl");
  s.registered = true;
  return {};
}

status event_loop::add(fd_state& s) {
  if (!ring_) return watch(s);
  // The epoll set watches the socket too: for room to send, and so that a reset or hang-up always
  // reaches the connection, whatever the ring's operations on it are doing.
  if (status st = watch(s); !st.ok()) return st;
  s.in_epoll = true;
  s.in_ring = true;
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

// ---- connection operations ----

ssize_t event_loop::recv(fd_state& s, void* buf, std::size_t len) {
  if (s.received) {
    ring_engine& r = *ring_;
    std::size_t n = 0;
    while (s.buffer_id != ring_engine::no_buffer && n < len) {
      const std::uint16_t id = s.buffer_id;
      const std::size_t take = std::min<std::size_t>(len - n, r.buffer_length[id] - s.offset);
      std::memcpy(static_cast<char*>(buf) + n, r.ring.buffer(id) + s.offset, take);
      n += take;
      s.offset = static_cast<std::uint16_t>(s.offset + take);
      if (s.offset == r.buffer_length[id]) {
        s.buffer_id = r.next_buffer[id];
        s.offset = 0;
        r.ring.recycle(id);
      }
    }
    if (s.buffer_id == ring_engine::no_buffer && !s.ended) {
      s.received = false;
      // Drained: the receive in the ring brings what comes next; without one, a read tries.
      s.readable = !s.recv_armed;
    }
    if (n > 0) return static_cast<ssize_t>(n);
    s.received = s.ended = false;  // what is left is the end of stream or an error
    if (s.result == 0) return 0;
    errno = -s.result;
    return -1;
  }
  // A receive still in the ring may already hold the next bytes (its completion not yet taken): a
  // read now could pass them. Wait for it instead.
  if (s.recv_armed) {
    s.readable = false;
    errno = EAGAIN;
    return -1;
  }
  for (;;) {
    const ssize_t n = ::recv(s.fd, buf, len, 0);
    if (n > 0) {
      // A short read emptied the socket; anything arriving later raises a new edge.
      if (static_cast<std::size_t>(n) < len && !s.hup) s.readable = false;
      return n;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) s.readable = false;
    return n;
  }
}

ssize_t event_loop::send(fd_state& s, const iovec* iov, int count, int flags, bool last) {
  if (count == 0) return 0;
  if (s.send_error != 0) {
    errno = s.send_error;
    return -1;
  }
  if (last && s.out != 0) {
    // Behind the bytes the ring holds; their send's completion makes room.
    s.writable = false;
    errno = EAGAIN;
    return -1;
  }
  if (ring_ && s.out == 0 && !last) s.out = ring_->take_slot();
  if (!ring_ || s.out == 0) {
    // epoll, the last bytes, or every send slot taken: straight to the socket (nothing of this
    // socket's is held, so the order of the bytes is kept).
    for (;;) {
      ssize_t w;
      // One buffer (the usual single response) takes send, which spares the kernel importing an
      // iovec array; measured a few percent of keep-alive throughput.
      if (count == 1) {
        w = ::send(s.fd, iov[0].iov_base, iov[0].iov_len, flags | MSG_NOSIGNAL);
      } else {
        msghdr m{};
        m.msg_iov = const_cast<iovec*>(iov);
        m.msg_iovlen = static_cast<std::size_t>(count);
        w = ::sendmsg(s.fd, &m, flags | MSG_NOSIGNAL);
      }
      if (w < 0 && errno == EINTR) continue;
      if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) s.writable = false;
      return w;
    }
  }
  ring_engine::send_slot& b = ring_->slots[s.out];
  std::size_t want = 0;
  for (int i = 0; i < count; ++i) want += iov[i].iov_len;
  ring_->reserve(b, want);
  std::size_t copied = 0;
  for (int i = 0; i < count && b.len < b.cap; ++i) {
    const std::size_t n = std::min<std::size_t>(iov[i].iov_len, b.cap - b.len);
    std::memcpy(b.data.get() + b.len, iov[i].iov_base, n);
    b.len += static_cast<std::uint32_t>(n);
    copied += n;
  }
  if (copied == 0) {
    s.writable = false;
    errno = EAGAIN;
    return -1;
  }
  b.flags = flags;
  if (!s.send_armed) ring_->arm_send(s);
  return static_cast<ssize_t>(copied);
}

ssize_t event_loop::sendfile(fd_state& s, int file_fd, off_t* offset, std::size_t count) {
  if (s.send_error != 0) {
    errno = s.send_error;
    return -1;
  }
  // The file's bytes follow what the ring still holds.
  if (s.out != 0) {
    s.writable = false;
    errno = EAGAIN;
    return -1;
  }
  for (;;) {
    const ssize_t w = ::sendfile(s.fd, file_fd, offset, count);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) s.writable = false;
    return w;
  }
}

void event_loop::shutdown_write(fd_state& s) {
  if (s.out != 0) {
    s.shut_pending = true;
    return;
  }
  ::shutdown(s.fd, SHUT_WR);
}

int event_loop::unacknowledged(fd_state& s) {
  int n = 0;
  if (::ioctl(s.fd, SIOCOUTQ, &n) != 0) n = 0;
  if (s.out != 0) n += static_cast<int>(ring_->slots[s.out].len) + (s.shut_pending ? 1 : 0);
  return n;
}

bool event_loop::close_now(fd_state& s) {
  if (s.fd < 0) return true;
  if (ring_) {
    ring_engine& r = *ring_;
    r.drop_received(s);
    s.waiting = fd_state::wait_kind::none;
    // What still waits in the ring for this socket is cancelled; held bytes are sent first.
    if (s.recv_armed && !s.recv_stopping) r.cancel(tag(op_recv, &s));
    if (s.in_epoll) {
      epoll_ctl(epfd_, EPOLL_CTL_DEL, s.fd, nullptr);
      s.in_epoll = false;
    }
    if (s.send_armed && !s.send_stopping) r.closing.push_back({&s, clock::now() + close_delivery_limit});
    if (s.recv_armed || s.send_armed) {
      s.closing = true;
      return false;
    }
    if (s.out != 0) {
      r.give_back(s.out);
      s.out = 0;
    }
  }
  ::close(s.fd);
  s.fd = -1;
  return true;
}

// ---- waiting ----

void event_loop::arm(fd_state& s) {
  ring_engine& r = *ring_;
  const bool input = s.waiting == fd_state::wait_kind::read || s.waiting == fd_state::wait_kind::either;
  if (input && !s.recv_armed && !s.received) r.arm_recv(s);
  // Room to send: with bytes held, their send's completion says when there is room again; without,
  // the epoll set reports it (the socket joined it in add()). A poll left in the ring would not do,
  // as it reports the peer's end of stream as well, again and again for as long as the wait lasts.
}

void event_loop::add_timer(clock::time_point when, std::coroutine_handle<> h) {
  timers_.push_back({when, timer_seq_++, h});
  std::push_heap(timers_.begin(), timers_.end(), std::greater<>{});
}

int event_loop::next_timeout_ms() {
  clock::time_point next = clock::time_point::max();
  if (!timers_.empty()) next = timers_.front().when;
  if (ring_)
    for (const auto& c : ring_->closing) next = std::min(next, c.by);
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

namespace {

// Resumes the coroutine waiting on `s` if what it waits for has come.
void resume_if_ready(fd_state& s) {
  if (!s.waiter || !s.ready_for(s.waiting)) return;
  // The coroutine may end and free `s` while it runs: take what is needed first.
  auto h = s.waiter;
  s.waiter = nullptr;
  s.waiting = fd_state::wait_kind::none;
  h.resume();
}

}  // namespace

void event_loop::dispatch(int n, const void* events) {
  const auto* ev = static_cast<const epoll_event*>(events);
  for (int i = 0; i < n; ++i) {
    auto& s = *static_cast<fd_state*>(ev[i].data.ptr);
    std::uint32_t e = ev[i].events;
    // A reset or hang-up ends what the ring still does for the socket: their completions then
    // bring the failure to the connection.
    if (s.in_ring && (e & (EPOLLERR | EPOLLHUP))) {
      if (s.recv_armed && !s.recv_stopping) {
        ring_->cancel(tag(op_recv, &s));
        s.recv_stopping = true;
      }
      if (s.send_armed && !s.send_stopping) {
        ring_->cancel(tag(op_send, &s));
        s.send_stopping = true;
      }
    }
    // Errors and hang-ups make both directions "ready": the next system call reports them.
    if (e & (EPOLLIN | EPOLLRDHUP | EPOLLERR | EPOLLHUP)) s.readable = true;
    if (e & (EPOLLRDHUP | EPOLLERR | EPOLLHUP)) s.hup = true;
    if (e & (EPOLLOUT | EPOLLERR | EPOLLHUP)) s.writable = true;
    resume_if_ready(s);
  }
}

void event_loop::run(const std::function<void(event_loop&)>& start) {
  // A write to a peer that is gone must fail with EPIPE, not end the process. sendfile has no
  // MSG_NOSIGNAL, so the signal is blocked on loop threads (the console writer lets it through for
  // its own streams).
  sigset_t pipe_set;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, nullptr);
  // The ring belongs to the thread that runs it; one that cannot be started leaves the loop on epoll.
  if (ring_ && !ring_->ring.enable().ok()) ring_.reset();
  if (start) start(*this);
  if (ring_) run_ring();
  run_epoll();
}

void event_loop::run_epoll() {
  constexpr int batch = 256;
  epoll_event events[batch];
  for (;;) {
    int n = epoll_wait(epfd_, events, batch, next_timeout_ms());
    if (n < 0) {
      if (errno == EINTR) continue;
      die("epoll_wait");
    }
    refresh_wall_clock();
    dispatch(n, events);
    run_timers();
  }
}

void event_loop::run_ring() {
  ring_engine& r = *ring_;
  r.arm_epoll(epfd_);
  for (;;) {
    const int ms = next_timeout_ms();
    timespec ts{ms / 1000, (ms % 1000) * 1000000L};
    if (!r.ring.submit_and_wait(ms < 0 ? nullptr : &ts)) die("io_uring_enter");
    refresh_wall_clock();
    while (const io_uring_cqe* c = r.ring.peek()) {
      const std::uint64_t data = c->user_data;
      const int res = c->res;
      const std::uint32_t flags = c->flags;
      r.ring.take();
      completed(data, res, flags);
    }
    run_timers();
    // Sockets closed while the ring still sent to them: past their time, the send goes.
    if (!r.closing.empty()) {
      const auto now = clock::now();
      for (auto& c : r.closing) {
        if (c.by > now) continue;
        if (c.s->send_armed && !c.s->send_stopping) {
          r.cancel(tag(op_send, c.s));
          c.s->send_stopping = true;
        }
        c.by = clock::time_point::max();
      }
    }
  }
}

void event_loop::completed(std::uint64_t data, int res, std::uint32_t flags) {
  ring_engine& r = *ring_;
  const auto kind = static_cast<op>(data & 7);
  if (kind == op_cancel) return;
  if (kind == op_epoll) {
    r.epoll_armed = false;
    constexpr int batch = 256;
    epoll_event events[batch];
    const int n = epoll_wait(epfd_, events, batch, 0);
    if (n > 0) dispatch(n, events);
    if (!r.epoll_armed) r.arm_epoll(epfd_);
    return;
  }
  fd_state& s = *reinterpret_cast<fd_state*>(data & ~std::uint64_t{7});
  switch (kind) {
    case op_recv: {
      if ((flags & IORING_CQE_F_MORE) == 0) s.recv_armed = s.recv_stopping = false;
      const bool has_buffer = (flags & IORING_CQE_F_BUFFER) != 0;
      const auto id = static_cast<std::uint16_t>(flags >> IORING_CQE_BUFFER_SHIFT);
      if (res > 0 && has_buffer && !s.closing) {
        r.buffer_length[id] = static_cast<std::uint16_t>(res);
        r.next_buffer[id] = ring_engine::no_buffer;
        unsigned held = 1;
        if (s.buffer_id == ring_engine::no_buffer) {
          s.buffer_id = id;
          s.offset = 0;
        } else {
          std::uint16_t last = s.buffer_id;
          for (; r.next_buffer[last] != ring_engine::no_buffer; last = r.next_buffer[last]) ++held;
          r.next_buffer[last] = id;
          ++held;
        }
        s.received = true;
        if (held >= buffers_held_per_socket && s.recv_armed && !s.recv_stopping) {
          r.cancel(tag(op_recv, &s));
          s.recv_stopping = true;
        }
      } else {
        if (has_buffer) r.ring.recycle(id);
        if (res == -ENOBUFS) r.ring.add_buffers(receive_buffers_at_first);
        if (!s.closing && (res == 0 || (res < 0 && res != -ENOBUFS && res != -EINTR && res != -EAGAIN &&
                                        res != -ECANCELED))) {
          s.received = s.ended = true;
          s.result = static_cast<std::int16_t>(res);
          s.hup = true;
        }
      }
      // With nothing to take (out of buffers, or the receive was stopped), a read makes the
      // system call itself.
      s.readable = true;
      break;
    }
    case op_send: {
      s.send_armed = false;
      ring_engine::send_slot& b = r.slots[s.out];
      if (res < 0 || s.send_stopping) {
        // Failed, or cancelled (after some bytes, perhaps): the rest is not sent.
        s.send_error = static_cast<std::uint8_t>(res < 0 ? -res : ECANCELED);
        s.send_stopping = false;
        b.len = 0;
      } else {
        const auto sent = std::min<std::uint32_t>(static_cast<std::uint32_t>(res), b.len);
        std::memmove(b.data.get(), b.data.get() + sent, b.len - sent);
        b.len -= sent;
      }
      if (b.len > 0) {
        r.arm_send(s);
      } else {
        r.give_back(s.out);
        s.out = 0;
        if (s.shut_pending && s.send_error == 0) ::shutdown(s.fd, SHUT_WR);
        s.shut_pending = false;
      }
      s.writable = true;
      break;
    }
    default:
      return;
  }
  if (!s.closing) {
    if (s.waiter && !s.ready_for(s.waiting)) {
      arm(s);  // woken for something else than what the coroutine waits for: wait on
    } else {
      resume_if_ready(s);
    }
    return;
  }
  // The owner closed the socket: once the ring has let go of it, the descriptor closes and the
  // owner goes on.
  if (s.recv_armed || s.send_armed) return;
  std::erase_if(r.closing, [&s](const ring_engine::closing_socket& c) { return c.s == &s; });
  r.drop_received(s);
  ::close(s.fd);
  s.fd = -1;
  s.closing = false;
  auto h = s.waiter;
  s.waiter = nullptr;
  if (h) h.resume();
}

}  // namespace io
