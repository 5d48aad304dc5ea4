// The io_uring engine: the operations it leaves in the ring, what their completions do to a socket's
// state, and how a socket ends while the ring still holds it. Completions only change that state and
// resume the one coroutine waiting on the socket; the protocol work happens in the coroutine.
#include "io/ring_engine.hpp"

#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "io/direct_io.hpp"

namespace io {
namespace {

// What one socket's sends may hold in the ring's hands before a send must wait. A slot's buffer
// is sized to what it is given, a power of two from 512 bytes up: one of six size classes.
constexpr std::uint32_t send_capacity = 16384;
constexpr std::uint32_t smallest_send_buffer = 512;
static_assert(smallest_send_buffer << (ring_engine::send_classes - 1) == send_capacity);
// A socket closed while the ring still sends to it stays open this long at most; past it the send
// is cancelled and the socket closed, as a close with unsent bytes would drop them.
constexpr auto close_delivery_limit = std::chrono::seconds(5);

// What a completion is for: the operation in the low bits, the socket's fd_state above them (it
// stays in place until the ring has let go of it: see close).
enum op : std::uint8_t { op_recv = 1, op_send, op_cancel, op_epoll };
static_assert(alignof(fd_state) >= 8);

std::uint64_t tag(op o, fd_state* s = nullptr) { return reinterpret_cast<std::uint64_t>(s) | o; }

std::size_t bytes_in(const iovec* iov, int count) {
  std::size_t n = 0;
  for (int i = 0; i < count; ++i) n += iov[i].iov_len;
  return n;
}

// A failure of the call, as a system call reports it.
ssize_t failed(int error) {
  errno = error;
  return -1;
}

// Not now: the socket waits for room to send.
ssize_t no_room(fd_state& s) {
  s.writable = false;
  return failed(EAGAIN);
}

// Whether a receive's result ends what the socket will deliver (the end of stream or a failure),
// rather than a pause: out of buffers, interrupted, or stopped by the engine.
bool ends_receiving(int res) {
  return res == 0 || (res < 0 && res != -ENOBUFS && res != -EINTR && res != -EAGAIN && res != -ECANCELED);
}

// The size class of a buffer of `size` bytes: the smallest that holds it, or the largest.
unsigned size_class(std::size_t size) {
  unsigned c = 0;
  while (c + 1 < ring_engine::send_classes && (std::size_t{smallest_send_buffer} << c) < size) ++c;
  return c;
}

// A busy turn brings about two completions per request it answers: the request's receive and the
// send of its response.
constexpr unsigned completions_per_request = 2;

// The receives to expect at the wait after a busy turn that brought `completions`: while the turn
// ran, about as many requests came as it answered, and half of them are taken to be there already.
unsigned receives_expected_after(unsigned completions) { return completions / completions_per_request / 2; }

// A receive's completions: one per buffer it fills, and a receive may find more than one's worth.
constexpr unsigned completions_per_receive = 2;
// A wait runs the receives that have input in two passes (after the submission and before it
// sleeps), each of at most as many receives as the wait asks for completions, but at least 20.
constexpr unsigned passes_per_wait = 2;
constexpr unsigned least_receives_per_pass = 20;
// What a wait may post beyond what it asks for.
constexpr unsigned least_completions_per_wait =
    passes_per_wait * least_receives_per_pass * completions_per_receive;

// How many completions a wait may ask for beside `sends` sends' completions and stay within the
// `room` the completion ring has left: completions beyond it go to the kernel's overflow list, and a
// multishot receive that finds that list in use ends, to be read with a system call and left in the
// ring again.
unsigned receives_room(unsigned room, unsigned sends) {
  const unsigned left = room > sends ? room - sends : 0;
  return left / (passes_per_wait * completions_per_receive);
}

// The last slot number of `list`, taken off it; 0 when it is empty.
std::uint16_t pop(std::vector<std::uint16_t>& list) {
  if (list.empty()) return 0;
  const std::uint16_t i = list.back();
  list.pop_back();
  return i;
}

}  // namespace

ring_engine::ring_engine(const ring_tuning& tuning, int epoll_fd)
    : tuning_(tuning),
      epoll_fd_(epoll_fd),
      buffer_length_(tuning.receive_buffers),
      next_buffer_(tuning.receive_buffers, ring_part::no_buffer) {}

status ring_engine::make(const ring_tuning& tuning, int epoll_fd, std::unique_ptr<ring_engine>& out) {
  if (!uring::available()) return status::failure(ENOSYS, "io_uring: refused or incomplete here");
  // Buffer numbers and lengths are kept in 16 bits, with one number to spare for "none".
  if (tuning.receive_buffers >= ring_part::no_buffer || tuning.receive_buffer_size > 0xffff)
    return status::failure(EINVAL, "io_uring tuning out of range");
  std::unique_ptr<ring_engine> e(new ring_engine(tuning, epoll_fd));
  if (status s = e->ring_.setup(tuning.entries, tuning.completions); !s.ok()) return s;
  const unsigned first = tuning.receive_buffers_at_first;
  if (status s = e->ring_.setup_buffers(tuning.receive_buffers, tuning.receive_buffer_size, first); !s.ok())
    return s;
  out = std::move(e);
  return {};
}

status ring_engine::start() { return ring_.enable(); }

// ---- driving the loop ----

void ring_engine::watch_epoll() {
  io_uring_sqe* e = ring_.sqe();
  e->opcode = IORING_OP_POLL_ADD;
  e->fd = epoll_fd_;
  e->poll32_events = POLLIN;
  e->user_data = tag(op_epoll);
}

bool ring_engine::wait(int timeout_ms) {
  // After a busy turn, the sends put in the ring now complete at once, and requests have come
  // meanwhile: that is what to expect, as far as the completion ring holds what the kernel then posts.
  const auto sends = static_cast<unsigned>(unsent_.size());
  const unsigned expect = turn_completions_ >= tuning_.busy_turn
                              ? std::min(sends + receives_expected_after(turn_completions_),
                                         receives_room(ring_.completion_room(), sends))
                              : 0;
  put_sends();
  timespec ts{timeout_ms / 1000, (timeout_ms % 1000) * 1000000L};
  const bool ok = ring_.submit_and_wait(timeout_ms < 0 ? nullptr : &ts, expect);
  turn_completions_ = ring_.ready();
  return ok;
}

bool ring_engine::complete_until_epoll() {
  while (const io_uring_cqe* c = ring_.peek()) {
    const std::uint64_t data = c->user_data;
    const int res = c->res;
    const std::uint32_t flags = c->flags;
    ring_.take();
    if (completed(data, res, flags)) return true;
  }
  return false;
}

ring_engine::clock::time_point ring_engine::next_deadline() const {
  clock::time_point next = clock::time_point::max();
  for (const auto& c : closing_) next = std::min(next, c.by);
  return next;
}

void ring_engine::cancel_overdue_sends() {
  if (closing_.empty()) return;
  const auto now = clock::now();
  for (auto& c : closing_) {
    if (c.by > now) continue;
    stop_send(*c.s);
    c.by = clock::time_point::max();
  }
}

// ---- connection operations ----

void ring_engine::add(fd_state& s) {
  s.ring.in_epoll = true;
  s.ring.in_ring = true;
  sockets_.opened();
}

void ring_engine::arm(fd_state& s) {
  if (!s.ring.in_ring) return;
  const bool input = s.waiting == fd_state::wait_kind::read || s.waiting == fd_state::wait_kind::either;
  if (input && !s.ring.recv_armed && !s.ring.received) arm_recv(s);
  // Room to send: with bytes held, their send's completion says when there is room again; without,
  // the epoll set reports it (the socket joined it in add()). A poll left in the ring would not do,
  // as it reports the peer's end of stream as well, again and again for as long as the wait lasts.
}

void ring_engine::saw_epoll_events(const epoll_event* events, int count) {
  for (int i = 0; i < count; ++i) {
    auto& s = *static_cast<fd_state*>(events[i].data.ptr);
    if (!s.ring.in_ring) continue;
    if (events[i].events & (EPOLLERR | EPOLLHUP)) hung_up(s);
    if (events[i].events & EPOLLRDHUP) peer_ended(s);
  }
}

void ring_engine::hung_up(fd_state& s) {
  stop_recv(s);
  stop_send(s);
}

// A multishot receive that finds the last bytes and the end of stream together (one wake-up for
// both) can deliver the bytes and then wait for a wake-up that never comes, unless the socket tells
// it that more is to be read; stream sockets do not all say so about an end of stream. The end that
// the epoll set reports is therefore never left to the receive alone.
void ring_engine::peer_ended(fd_state& s) { stop_recv(s); }

ssize_t ring_engine::recv(fd_state& s, void* buf, std::size_t len) {
  if (s.ring.received) return take_received(s, buf, len);
  // A receive still in the ring may already hold the next bytes (its completion not yet taken): a
  // read now could pass them. Wait for it instead.
  if (s.ring.recv_armed) {
    s.readable = false;
    return failed(EAGAIN);
  }
  return direct::recv(s, buf, len);
}

ssize_t ring_engine::send(fd_state& s, const iovec* iov, int count, int flags, bool last) {
  if (count == 0) return 0;
  ring_part& r = s.ring;
  if (r.send_error != 0) return failed(r.send_error);
  // The last bytes go behind those the ring holds; their send's completion makes room.
  if (last && r.send_slot != 0) return no_room(s);
  const std::size_t want = bytes_in(iov, count);
  if (r.send_slot == 0 && !last && turn_completions_ >= tuning_.direct_send_below)
    r.send_slot = take_slot(want);
  // The last bytes, a quiet turn (see ring_tuning), or every send slot taken: straight to the socket
  // (nothing of this socket's is held, so the order of the bytes is kept).
  if (r.send_slot == 0) return direct::send(s, iov, count, flags);
  return hold(s, iov, count, flags, want);
}

bool ring_engine::may_send_directly(fd_state& s) {
  if (s.ring.send_error != 0) {
    failed(s.ring.send_error);
    return false;
  }
  if (s.ring.send_slot == 0) return true;
  no_room(s);
  return false;
}

void ring_engine::shutdown_write(fd_state& s) {
  if (s.ring.send_slot != 0) {
    s.ring.shut_pending = true;
    return;
  }
  direct::shutdown_write(s);
}

int ring_engine::unacknowledged(fd_state& s) {
  int n = direct::unacknowledged(s);
  if (s.ring.send_slot != 0)
    n += static_cast<int>(slots_[s.ring.send_slot].len) + (s.ring.shut_pending ? 1 : 0);
  return n;
}

bool ring_engine::close(fd_state& s) {
  if (s.fd < 0) return true;
  ring_part& r = s.ring;
  if (r.in_ring) socket_gone();
  drop_received(s);
  s.waiting = fd_state::wait_kind::none;
  // What still waits in the ring for this socket is cancelled; held bytes are sent first.
  stop_recv(s);
  if (r.in_epoll) {
    epoll_ctl(epoll_fd_, EPOLL_CTL_DEL, s.fd, nullptr);
    r.in_epoll = false;
  }
  if (r.send_armed && !r.send_stopping) closing_.push_back({&s, clock::now() + close_delivery_limit});
  if (r.recv_armed || r.send_armed) {
    r.closing = true;
    ++letting_go_;
    return false;
  }
  if (r.send_slot != 0) {
    give_back(r.send_slot);
    r.send_slot = 0;
  }
  return direct::close(s);
}

// ---- receiving ----

void ring_engine::arm_recv(fd_state& s) {
  io_uring_sqe* e = ring_.sqe();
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
  s.ring.recv_armed = true;
  s.ring.recv_stopping = false;
}

void ring_engine::stop_recv(fd_state& s) {
  if (!s.ring.recv_armed || s.ring.recv_stopping) return;
  cancel(tag(op_recv, &s));
  s.ring.recv_stopping = true;
}

void ring_engine::received(fd_state& s, int res, std::uint32_t flags) {
  ring_part& r = s.ring;
  if ((flags & IORING_CQE_F_MORE) == 0) r.recv_armed = r.recv_stopping = false;
  const bool has_buffer = (flags & IORING_CQE_F_BUFFER) != 0;
  const auto id = static_cast<std::uint16_t>(flags >> IORING_CQE_BUFFER_SHIFT);
  if (res > 0 && has_buffer && !r.closing) {
    queue_buffer(s, id, res);
  } else {
    if (has_buffer) ring_.recycle(id);
    if (res == -ENOBUFS) ring_.add_buffers(tuning_.receive_buffers_at_first);
    if (!r.closing && ends_receiving(res)) {
      r.received = r.ended = true;
      r.recv_error = static_cast<std::uint8_t>(-res);
      s.hup = true;
    }
  }
  // With nothing to take (out of buffers, or the receive was stopped), a read makes the system call
  // itself.
  s.readable = true;
}

// Puts a filled buffer at the end of the socket's queue. A connection that is not waiting for input
// (its responses are blocked, or it is busy elsewhere) would let its receive go on filling the loop's
// shared buffers for as long as its peer sends: the receive stops, so that it holds this one buffer
// at most and the rest waits in the socket (bounded by TCP); it is left in the ring again when the
// connection next waits for input with its queue taken.
void ring_engine::queue_buffer(fd_state& s, std::uint16_t id, int len) {
  ring_part& r = s.ring;
  buffer_length_[id] = static_cast<std::uint16_t>(len);
  next_buffer_[id] = ring_part::no_buffer;
  if (r.buffer_id == ring_part::no_buffer) {
    r.buffer_id = id;
    r.offset = 0;
  } else {
    std::uint16_t last = r.buffer_id;
    while (next_buffer_[last] != ring_part::no_buffer) last = next_buffer_[last];
    next_buffer_[last] = id;
  }
  r.received = true;
  const bool input_awaited =
      s.waiter && (s.waiting == fd_state::wait_kind::read || s.waiting == fd_state::wait_kind::either);
  if (!input_awaited) stop_recv(s);
}

// Copies out what the socket's queue holds, giving each emptied buffer back to the kernel; once it
// is empty, the end of stream or the failure that ended the receives.
ssize_t ring_engine::take_received(fd_state& s, void* buf, std::size_t len) {
  ring_part& r = s.ring;
  std::size_t n = 0;
  while (r.buffer_id != ring_part::no_buffer && n < len) {
    const std::uint16_t id = r.buffer_id;
    const std::size_t take = std::min<std::size_t>(len - n, buffer_length_[id] - r.offset);
    std::memcpy(static_cast<char*>(buf) + n, ring_.buffer(id) + r.offset, take);
    n += take;
    r.offset = static_cast<std::uint16_t>(r.offset + take);
    if (r.offset == buffer_length_[id]) {
      r.buffer_id = next_buffer_[id];
      r.offset = 0;
      ring_.recycle(id);
    }
  }
  if (r.buffer_id == ring_part::no_buffer && !r.ended) {
    r.received = false;
    // Drained: the receive in the ring brings what comes next; without one, a read tries.
    s.readable = !r.recv_armed;
  }
  if (n > 0) return static_cast<ssize_t>(n);
  r.received = r.ended = false;  // what is left is the end of stream or an error
  if (r.recv_error == 0) return 0;
  return failed(r.recv_error);
}

// Gives every buffer of the socket's queue back to the kernel.
void ring_engine::drop_received(fd_state& s) {
  ring_part& r = s.ring;
  while (r.buffer_id != ring_part::no_buffer) {
    const std::uint16_t id = r.buffer_id;
    r.buffer_id = next_buffer_[id];
    ring_.recycle(id);
  }
  r.offset = 0;
  r.received = r.ended = false;
}

// ---- sending ----

// A slot for a socket's held bytes, with a spare buffer of a class that holds `want` where there is
// one; 0 when every slot number is in use.
std::uint16_t ring_engine::take_slot(std::size_t want) {
  std::uint16_t i = 0;
  for (unsigned c = size_class(want); c < send_classes && i == 0; ++c) i = pop(spare_slots_[c]);
  if (i == 0) i = pop(free_slots_);
  if (i == 0) {
    if (slots_.size() > 0xffff) return 0;
    i = static_cast<std::uint16_t>(slots_.size());
    slots_.emplace_back();
  }
  slots_[i].len = 0;
  slots_[i].in_flight = 0;
  slots_[i].flags = 0;
  ++slots_in_use_;
  return i;
}

// Frees a send slot, keeping its buffer among the spares of its class: each class keeps as many as
// were ever in use at once, until the loop's sockets fall away (see socket_gone).
void ring_engine::give_back(std::uint16_t i) {
  send_slot& b = slots_[i];
  (b.data ? spare_slots_[size_class(b.cap)] : free_slots_).push_back(i);
  --slots_in_use_;
}

// A socket is closing. Once the loop's crowd of sockets has gone (crowd_gauge), the spare send
// buffers go: a burst of connections does not pin its memory for the life of the process, and a
// steady load keeps its buffers, so that no send allocates.
void ring_engine::socket_gone() {
  if (!sockets_.closed()) return;
  for (auto& spares : spare_slots_) {
    for (std::uint16_t i : spares) {
      slots_[i].data.reset();
      slots_[i].cap = 0;
      free_slots_.push_back(i);
    }
    spares.clear();
  }
}

// Room for `want` more bytes, as far as the slot can grow: while the kernel holds none of its bytes
// (their send is not yet handed over), the buffer moves to a larger one with what it holds. So the
// responses to a run of pipelined requests that came in several receives of one turn gather in one
// send, instead of the later ones finding the slot full and the connection waiting to write.
void ring_engine::reserve(send_slot& b, std::size_t want) {
  const std::size_t need = b.len + want;
  if (b.cap >= need || b.in_flight != 0 || b.cap >= send_capacity) return;
  const std::uint32_t cap = smallest_send_buffer << size_class(need);
  if (cap <= b.cap) return;
  std::unique_ptr<char[]> larger(new char[cap]);
  if (b.len != 0) std::memcpy(larger.get(), b.data.get(), b.len);
  b.data = std::move(larger);
  b.cap = cap;
}

// Copies what fits of the bytes into the socket's slot, for the ring to send.
ssize_t ring_engine::hold(fd_state& s, const iovec* iov, int count, int flags, std::size_t want) {
  send_slot& b = slots_[s.ring.send_slot];
  reserve(b, want);
  std::size_t copied = 0;
  for (int i = 0; i < count && b.len < b.cap; ++i) {
    const std::size_t n = std::min<std::size_t>(iov[i].iov_len, b.cap - b.len);
    std::memcpy(b.data.get() + b.len, iov[i].iov_base, n);
    b.len += static_cast<std::uint32_t>(n);
    copied += n;
  }
  if (copied == 0) return no_room(s);
  b.flags = flags;
  if (!s.ring.send_armed) queue_send(s);
  return static_cast<ssize_t>(copied);
}

// The send counts as in the ring from here on (the socket stays open for it, and more bytes join the
// slot); it is put there with the turn's others just before the wait.
void ring_engine::queue_send(fd_state& s) {
  s.ring.send_armed = true;
  unsent_.push_back(&s);
  // A turn that answers many requests hands its sends over in runs, each once the completion ring
  // has room for their completions beside the turn's own still to be taken and what the next wait
  // posts: held to the wait, they would post more completions at once than the ring holds (see
  // receives_room).
  const auto queued = static_cast<unsigned>(unsent_.size());
  if (queued >= ring_.completion_entries() / 4 &&
      queued + least_completions_per_wait <= ring_.completion_room()) {
    put_sends();
    ring_.submit();
  }
}

// A client thread that drives many connections sleeps until one of them has a response, and waking
// a sleeping thread costs the kernel more than the send that does it. Such a thread writes its
// requests in one run, so they come here one after another, and a turn answers them in the order
// they came: the sends are put in the ring in that order, all together at the end of the turn, so
// that one thread's responses go out in one run, which it takes in one wake-up. (The order of the
// descriptors would not do: threads that open their connections at the same time get descriptors
// interleaved with each other's.)
void ring_engine::put_sends() {
  for (fd_state* s : unsent_) arm_send(*s);
  unsent_.clear();
}

void ring_engine::arm_send(fd_state& s) {
  send_slot& b = slots_[s.ring.send_slot];
  io_uring_sqe* e = ring_.sqe();
  e->opcode = IORING_OP_SEND;
  e->fd = s.fd;
  e->addr = reinterpret_cast<std::uint64_t>(b.data.get());
  e->len = b.len;
  b.in_flight = b.len;
  // Whole: the kernel keeps sending until every byte is out (or the connection fails).
  e->msg_flags = static_cast<std::uint32_t>(b.flags | MSG_NOSIGNAL | MSG_WAITALL);
  e->user_data = tag(op_send, &s);
  s.ring.send_armed = true;
}

void ring_engine::stop_send(fd_state& s) {
  if (!s.ring.send_armed || s.ring.send_stopping) return;
  cancel(tag(op_send, &s));
  s.ring.send_stopping = true;
}

void ring_engine::sent(fd_state& s, int res) {
  ring_part& r = s.ring;
  r.send_armed = false;
  send_slot& b = slots_[r.send_slot];
  b.in_flight = 0;
  if (res < 0 || r.send_stopping) {
    // Failed, or cancelled (after some bytes, perhaps): the rest is not sent.
    r.send_error = static_cast<std::uint8_t>(res < 0 ? -res : ECANCELED);
    r.send_stopping = false;
    b.len = 0;
  } else {
    const auto done = std::min<std::uint32_t>(static_cast<std::uint32_t>(res), b.len);
    std::memmove(b.data.get(), b.data.get() + done, b.len - done);
    b.len -= done;
  }
  if (b.len > 0) {
    queue_send(s);
  } else {
    give_back(r.send_slot);
    r.send_slot = 0;
    if (r.shut_pending && r.send_error == 0) direct::shutdown_write(s);
    r.shut_pending = false;
  }
  s.writable = true;
}

// ---- completions ----

// Handles one completion; true when it is the epoll set's, which the loop handles.
bool ring_engine::completed(std::uint64_t data, int res, std::uint32_t flags) {
  const auto kind = static_cast<op>(data & 7);
  if (kind == op_epoll) return true;
  if (kind != op_recv && kind != op_send) return false;  // a cancellation's own completion
  fd_state& s = *reinterpret_cast<fd_state*>(data & ~std::uint64_t{7});
  if (kind == op_recv) {
    received(s, res, flags);
  } else {
    sent(s, res);
  }
  settle(s);
  return false;
}

// After a completion for `s`: its coroutine goes on if what it waits for has come, or waits on; a
// socket its owner closed closes once the ring has let go of it.
void ring_engine::settle(fd_state& s) {
  if (s.ring.closing) {
    if (!s.ring.recv_armed && !s.ring.send_armed) finish_close(s);
    return;
  }
  if (s.waiter && !s.ready_for(s.waiting)) {
    arm(s);  // woken for something else than what the coroutine waits for: wait on
  } else {
    resume_if_ready(s);
  }
}

void ring_engine::finish_close(fd_state& s) {
  std::erase_if(closing_, [&s](const closing_socket& c) { return c.s == &s; });
  drop_received(s);
  direct::close(s);
  s.ring.closing = false;
  --letting_go_;
  auto h = s.waiter;
  s.waiter = nullptr;
  if (h) h.resume();
}

void ring_engine::cancel(std::uint64_t target) {
  put_sends();  // a cancellation must find the send it is for in the ring
  io_uring_sqe* e = ring_.sqe();
  e->opcode = IORING_OP_ASYNC_CANCEL;
  e->fd = -1;
  e->addr = target;
  e->user_data = tag(op_cancel);
}

}  // namespace io
