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

// Ring sizes. Each connection has at most a receive or a poll and a send in the ring, plus their
// cancellations; completions beyond the ring's size wait in the kernel, none is lost.
constexpr unsigned ring_entries = 1024;
constexpr unsigned completion_entries = 8192;
// Provided receive buffers: one is held only from a receive's completion until the connection has
// copied it into its own buffer, so few serve many connections. When they run out, a receive
// completes with ENOBUFS and the connection reads with a system call instead.
constexpr unsigned receive_buffers = 128;
constexpr unsigned receive_buffer_size = 4096;
// What one descriptor's sends may hold in the ring's hands before a send must wait.
constexpr std::uint32_t send_capacity = 16384;
// A socket closed while the ring still sends to it stays open this long at most; past it the send
// is cancelled and the socket closed, as a close with unsent bytes would drop them.
constexpr auto close_delivery_limit = std::chrono::seconds(5);

// What a completion is for: the operation in the low byte, the descriptor's generation above it
// (so a completion for a closed and reused descriptor is recognised), the descriptor on top.
enum op : std::uint8_t { op_epoll = 1, op_recv, op_poll, op_send, op_cancel };

std::uint64_t tag(op o, std::uint32_t gen, int fd) {
  return static_cast<std::uint64_t>(o) | (static_cast<std::uint64_t>(gen & 0xffffff) << 8) |
         (static_cast<std::uint64_t>(static_cast<std::uint32_t>(fd)) << 32);
}

}  // namespace

struct event_loop::ring_engine {
  struct send_buffer {
    std::uint32_t len = 0;       // bytes held, the first `in_flight` of them handed to the kernel
    std::uint32_t in_flight = 0;
    int flags = 0;               // for the bytes not yet handed over
    char data[send_capacity];
  };

  // One per descriptor number this loop has used; an idle connection costs one, so it is small.
  struct descriptor {
    fd_state* state = nullptr;  // null once the owner closed it
    send_buffer* out = nullptr;  // bytes held for sending
    std::uint32_t gen = 0;
    std::int32_t result = 0;  // of the receive waiting to be taken: bytes left, 0 (end), or -errno
    std::uint16_t buffer_id = 0;
    std::uint16_t offset = 0;
    std::uint8_t send_error = 0;  // the errno of a failed send
    bool recv_armed : 1 = false;
    bool poll_armed : 1 = false;  // a poll for room to send (input is waited for by a receive)
    bool send_armed : 1 = false;
    bool shut_pending : 1 = false;   // shutdown(SHUT_WR) once the held bytes are sent
    bool close_pending : 1 = false;  // closed by its owner while bytes were still held
    bool received : 1 = false;       // a receive's result waits to be taken
    bool more : 1 = false;           // the socket had more input when that receive completed
  };
  static_assert(sizeof(descriptor) <= 32);

  struct closing_socket {
    int fd;
    std::uint32_t gen;
    clock::time_point by;
  };

  uring ring;
  std::vector<descriptor> fds;
  std::vector<std::unique_ptr<send_buffer>> spare;
  std::vector<closing_socket> closing;  // descriptors with close_pending
  bool epoll_armed = false;

  descriptor& at(int fd) {
    const auto i = static_cast<std::size_t>(fd);
    if (i >= fds.size()) fds.resize(std::max<std::size_t>(i + 1, fds.size() * 2));
    return fds[i];
  }
  send_buffer* take_buffer() {
    if (spare.empty()) return new send_buffer;
    send_buffer* b = spare.back().release();
    spare.pop_back();
    b->len = b->in_flight = 0;
    b->flags = 0;
    return b;
  }
  void give_back(send_buffer* b) {
    if (spare.size() < 64) {
      spare.emplace_back(b);
    } else {
      delete b;
    }
  }

  void arm_recv(descriptor& d, int fd) {
    io_uring_sqe* e = ring.sqe();
    e->opcode = IORING_OP_RECV;
    e->fd = fd;
    e->len = 0;  // the selected buffer's length
    e->flags = IOSQE_BUFFER_SELECT;
    e->buf_group = 0;
    e->user_data = tag(op_recv, d.gen, fd);
    d.recv_armed = true;
  }
  void arm_poll(descriptor& d, int fd) {
    io_uring_sqe* e = ring.sqe();
    e->opcode = IORING_OP_POLL_ADD;
    e->fd = fd;
    e->poll32_events = POLLOUT;
    e->user_data = tag(op_poll, d.gen, fd);
    d.poll_armed = true;
  }
  void arm_send(descriptor& d, int fd) {
    send_buffer& b = *d.out;
    io_uring_sqe* e = ring.sqe();
    e->opcode = IORING_OP_SEND;
    e->fd = fd;
    e->addr = reinterpret_cast<std::uint64_t>(b.data);
    e->len = b.len;
    // Whole: the kernel keeps sending until every byte is out (or the connection fails).
    e->msg_flags = static_cast<std::uint32_t>(b.flags | MSG_NOSIGNAL | MSG_WAITALL);
    e->user_data = tag(op_send, d.gen, fd);
    b.in_flight = b.len;
    d.send_armed = true;
  }
  void cancel(std::uint64_t target) {
    io_uring_sqe* e = ring.sqe();
    e->opcode = IORING_OP_ASYNC_CANCEL;
    e->fd = -1;
    e->addr = target;
    e->user_data = tag(op_cancel, 0, 0);
  }
  void arm_epoll(int epfd) {
    io_uring_sqe* e = ring.sqe();
    e->opcode = IORING_OP_POLL_ADD;
    e->fd = epfd;
    e->poll32_events = POLLIN;
    e->user_data = tag(op_epoll, 0, 0);
    epoll_armed = true;
  }

  // The owner is gone and nothing more is held: the descriptor is closed and its number free.
  void finish_close(int fd) {
    descriptor& d = fds[static_cast<std::size_t>(fd)];
    if (d.out) {
      give_back(d.out);
      d.out = nullptr;
    }
    if (d.shut_pending && d.send_error == 0) ::shutdown(fd, SHUT_WR);
    ::close(fd);
    const std::uint32_t next = d.gen + 1;
    d = descriptor{};
    d.gen = next;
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
        r->ring.setup_buffers(receive_buffers, receive_buffer_size).ok())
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
  ring_->at(s.fd).state = &s;
  s.registered = true;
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
  if (ring_ && static_cast<std::size_t>(s.fd) < ring_->fds.size()) {
    ring_engine::descriptor& d = ring_->fds[static_cast<std::size_t>(s.fd)];
    if (d.received) {
      if (d.result <= 0) {
        d.received = false;
        if (d.result == 0) return 0;
        errno = -d.result;
        return -1;
      }
      const std::size_t n = std::min(len, static_cast<std::size_t>(d.result));
      std::memcpy(buf, ring_->ring.buffer(d.buffer_id) + d.offset, n);
      d.offset = static_cast<std::uint16_t>(d.offset + n);
      d.result -= static_cast<int>(n);
      if (d.result == 0) {
        ring_->ring.recycle(d.buffer_id);
        d.received = false;
        if (!d.more && !s.hup) s.readable = false;
      }
      return static_cast<ssize_t>(n);
    }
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

ssize_t event_loop::send(fd_state& s, const iovec* iov, int count, int flags) {
  if (!ring_) {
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
  ring_engine::descriptor& d = ring_->at(s.fd);
  d.state = &s;
  if (d.send_error != 0) {
    errno = d.send_error;
    return -1;
  }
  if (!d.out) d.out = ring_->take_buffer();
  ring_engine::send_buffer& b = *d.out;
  std::size_t copied = 0;
  for (int i = 0; i < count && b.len < send_capacity; ++i) {
    const std::size_t n = std::min<std::size_t>(iov[i].iov_len, send_capacity - b.len);
    std::memcpy(b.data + b.len, iov[i].iov_base, n);
    b.len += static_cast<std::uint32_t>(n);
    copied += n;
  }
  if (copied == 0) {
    s.writable = false;
    errno = EAGAIN;
    return -1;
  }
  b.flags = flags;
  if (!d.send_armed) ring_->arm_send(d, s.fd);
  return static_cast<ssize_t>(copied);
}

ssize_t event_loop::sendfile(fd_state& s, int file_fd, off_t* offset, std::size_t count) {
  if (ring_ && static_cast<std::size_t>(s.fd) < ring_->fds.size()) {
    ring_engine::descriptor& d = ring_->fds[static_cast<std::size_t>(s.fd)];
    if (d.send_error != 0) {
      errno = d.send_error;
      return -1;
    }
    // The file's bytes follow what the ring still holds.
    if (d.out) {
      s.writable = false;
      errno = EAGAIN;
      return -1;
    }
  }
  for (;;) {
    const ssize_t w = ::sendfile(s.fd, file_fd, offset, count);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) s.writable = false;
    return w;
  }
}

void event_loop::shutdown_write(fd_state& s) {
  if (ring_ && static_cast<std::size_t>(s.fd) < ring_->fds.size()) {
    ring_engine::descriptor& d = ring_->fds[static_cast<std::size_t>(s.fd)];
    if (d.out) {
      d.shut_pending = true;
      return;
    }
  }
  ::shutdown(s.fd, SHUT_WR);
}

int event_loop::unacknowledged(fd_state& s) {
  int n = 0;
  if (::ioctl(s.fd, SIOCOUTQ, &n) != 0) n = 0;
  if (ring_ && static_cast<std::size_t>(s.fd) < ring_->fds.size()) {
    const ring_engine::descriptor& d = ring_->fds[static_cast<std::size_t>(s.fd)];
    if (d.out) n += static_cast<int>(d.out->len) + (d.shut_pending ? 1 : 0);
  }
  return n;
}

void event_loop::close(fd_state& s) {
  const int fd = s.fd;
  s.fd = -1;
  if (!ring_ || static_cast<std::size_t>(fd) >= ring_->fds.size()) {
    ::close(fd);
    return;
  }
  ring_engine& r = *ring_;
  ring_engine::descriptor& d = r.fds[static_cast<std::size_t>(fd)];
  d.state = nullptr;
  s.in_ring = false;
  // What is still waiting in the ring for this socket goes; its completions find no owner.
  if (d.recv_armed) r.cancel(tag(op_recv, d.gen, fd));
  if (d.poll_armed) r.cancel(tag(op_poll, d.gen, fd));
  if (d.received && d.result > 0) r.ring.recycle(d.buffer_id);
  d.received = false;
  if (d.out && d.send_error == 0) {
    d.close_pending = true;
    r.closing.push_back({fd, d.gen, clock::now() + close_delivery_limit});
    return;
  }
  r.finish_close(fd);
}

// ---- waiting ----

void event_loop::arm(fd_state& s) {
  ring_engine& r = *ring_;
  ring_engine::descriptor& d = r.at(s.fd);
  d.state = &s;
  const bool input = s.waiting == fd_state::wait_kind::read || s.waiting == fd_state::wait_kind::either;
  const bool output = s.waiting == fd_state::wait_kind::write || s.waiting == fd_state::wait_kind::either;
  if (input && !d.recv_armed && !d.received) r.arm_recv(d, s.fd);
  // Held bytes: their send's completion says when there is room again.
  if (output && !d.out && !d.poll_armed) r.arm_poll(d, s.fd);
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
  constexpr int batch = 256;
  epoll_event events[batch];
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
      const auto kind = static_cast<op>(data & 0xff);
      if (kind == op_cancel) continue;
      if (kind == op_epoll) {
        r.epoll_armed = false;
        const int n = epoll_wait(epfd_, events, batch, 0);
        if (n > 0) dispatch(n, events);
        if (!r.epoll_armed) r.arm_epoll(epfd_);
        continue;
      }
      const int fd = static_cast<int>(data >> 32);
      const std::uint32_t gen = static_cast<std::uint32_t>(data >> 8) & 0xffffff;
      ring_engine::descriptor& d = r.fds[static_cast<std::size_t>(fd)];
      const bool current = (d.gen & 0xffffff) == gen;
      if (kind == op_recv) {
        const bool has_buffer = (flags & IORING_CQE_F_BUFFER) != 0;
        const auto id = static_cast<std::uint16_t>(flags >> IORING_CQE_BUFFER_SHIFT);
        if (!current || !d.state) {
          if (has_buffer) r.ring.recycle(id);
          if (current) d.recv_armed = false;
          continue;
        }
        d.recv_armed = false;
        fd_state& s = *d.state;
        if (res > 0 && has_buffer) {
          d.received = true;
          d.result = res;
          d.buffer_id = id;
          d.offset = 0;
          d.more = (flags & IORING_CQE_F_SOCK_NONEMPTY) != 0;
          s.readable = true;
        } else {
          if (has_buffer) r.ring.recycle(id);
          if (res == 0 || (res < 0 && res != -ENOBUFS && res != -EINTR && res != -EAGAIN && res != -ECANCELED)) {
            d.received = true;
            d.result = res;
            s.hup = true;
          }
          // Out of buffers, or nothing after all: the connection tries the system call itself.
          s.readable = true;
        }
        resume_if_ready(s);
      } else if (kind == op_poll) {
        if (!current) continue;
        d.poll_armed = false;
        if (!d.state) continue;
        fd_state& s = *d.state;
        const unsigned mask = res < 0 ? (POLLERR | POLLHUP) : static_cast<unsigned>(res);
        // Errors and hang-ups make both directions "ready": the next system call reports them.
        if (mask & (POLLERR | POLLHUP)) s.readable = s.hup = true;
        if (mask & (POLLOUT | POLLERR | POLLHUP)) s.writable = true;
        resume_if_ready(s);
      } else if (kind == op_send) {
        if (!current) continue;
        d.send_armed = false;
        ring_engine::send_buffer& b = *d.out;
        if (res < 0) {
          d.send_error = static_cast<std::uint8_t>(-res);
          b.len = 0;
        } else {
          const auto sent = std::min<std::uint32_t>(static_cast<std::uint32_t>(res), b.len);
          std::memmove(b.data, b.data + sent, b.len - sent);
          b.len -= sent;
        }
        b.in_flight = 0;
        if (b.len > 0) {
          r.arm_send(d, fd);
        } else {
          r.give_back(d.out);
          d.out = nullptr;
          if (d.shut_pending && d.send_error == 0 && !d.close_pending) {
            ::shutdown(fd, SHUT_WR);
            d.shut_pending = false;
          }
        }
        if (d.state) {
          d.state->writable = true;
          resume_if_ready(*d.state);
        } else if (d.close_pending && !r.fds[static_cast<std::size_t>(fd)].out) {
          r.finish_close(fd);
        }
      }
    }
    run_timers();
    // Sockets whose owner closed them while the ring still sent: past their time, the send goes.
    if (!r.closing.empty()) {
      const auto now = clock::now();
      auto& list = r.closing;
      list.erase(std::remove_if(list.begin(), list.end(),
                                [&](const ring_engine::closing_socket& c) {
                                  ring_engine::descriptor& d = r.fds[static_cast<std::size_t>(c.fd)];
                                  if (d.gen != c.gen || !d.close_pending) return true;
                                  if (now < c.by) return false;
                                  if (d.send_armed) r.cancel(tag(op_send, d.gen, c.fd));
                                  return true;
                                }),
                 list.end());
    }
  }
}

}  // namespace io
