// The io_uring engine of an event loop. The first time a connection has to wait for input it leaves a
// multishot receive in the ring, which from then on delivers every arrival into one of the engine's
// provided buffers; what the connection sends is copied into a send buffer of the socket's and sent
// by the ring. Room to send, resets and hang-ups are watched by the loop's epoll set (as are the
// listening socket and the wake-up channel), which the ring waits on, so everything queued in one
// iteration goes to the kernel with the one system call that also waits for the next completions
// (a turn that answers more than the completion ring holds hands its sends over in runs). Where the
// ring holds nothing for a socket, an operation is the direct system call; while it holds nothing for
// any socket, the loop waits on the epoll set directly (holds_nothing).
//
// Thread rules: made on any thread; used only on its loop's thread once start() has bound it there.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "io/crowd_gauge.hpp"
#include "io/fd_state.hpp"
#include "io/ring_tuning.hpp"
#include "io/status.hpp"
#include "io/uring.hpp"

struct epoll_event;

namespace io {

class ring_engine {
 public:
  using clock = std::chrono::steady_clock;
  // Send buffers come in this many size classes, from 512 bytes to 16 KiB.
  static constexpr unsigned send_classes = 6;

  // Makes an engine whose ring (disabled until start()) waits on the epoll set `epoll_fd`, which
  // must outlive it. Fails where the kernel or the process refuses a ring with what the engine needs
  // (see uring::available), or one cannot be set up; `out` is then left as it was.
  static status make(const ring_tuning& tuning, int epoll_fd, std::unique_ptr<ring_engine>& out);
  ring_engine(const ring_engine&) = delete;
  ring_engine& operator=(const ring_engine&) = delete;

  // Binds the ring to the calling thread, the loop's, and starts it.
  status start();

  // Driving the loop. Leaves the wait for the epoll set's readiness in the ring (again, once its
  // completion has come).
  void watch_epoll();
  // Submits what is queued and waits up to `timeout_ms` (-1: no limit) for completions; false only on
  // a failure other than an interruption or the time-out.
  bool wait(int timeout_ms);
  // Handles the completions that have come, in order, up to the epoll set's: true when that one came
  // (the loop then dispatches the set's events and calls watch_epoll()), false when none is left.
  bool complete_until_epoll();
  // Whether the ring carries no connection socket (none taken on, or all let go): it then has nothing
  // to report but the epoll set's readiness, and the loop may wait on the set directly.
  bool holds_nothing() const { return sockets_.live() == 0 && letting_go_ == 0 && slots_in_use_ == 0; }
  // The loop waited on the epoll set directly: its turn counts as a quiet one (sends go straight to
  // their sockets, and the ring's next wait expects nothing in particular).
  void waited_on_epoll() { turn_completions_ = 0; }
  // The earliest time by which a socket closed while the ring still sent to it must let go; max() if none.
  clock::time_point next_deadline() const;
  // Cancels the sends of closed sockets whose time has passed.
  void cancel_overdue_sends();

  // The loop's operations on a connection socket (see event_loop for what they promise). Takes `s`
  // on once the loop's epoll set watches it: from then on its waits are left in the ring.
  void add(fd_state& s);
  // Leaves in the ring what the coroutine now waiting on `s` waits for, if the ring carries `s`
  // (other descriptors the loop watches wait on the epoll set alone).
  void arm(fd_state& s);
  // What the epoll set reported, before the loop applies it to the descriptors' readiness: for the
  // sockets the ring carries, a reset or hang-up cancels what the ring still does for them (the
  // completions bring the failure to the connection), and the peer's end of its side stops the
  // receive, so that the connection's next read is the system call's, which reports the end of stream.
  void saw_epoll_events(const epoll_event* events, int count);
  // Takes what the receives brought; with none there, reads with the system call unless a receive in
  // the ring may already hold the next bytes (then EAGAIN).
  ssize_t recv(fd_state& s, void* buf, std::size_t len);
  // Copies the bytes for the ring to send, or sends the last ones (`last`) or, with every send slot
  // taken, these directly; reports first a failure of an earlier send.
  ssize_t send(fd_state& s, const iovec* iov, int count, int flags, bool last);
  // Whether a system call (a splice or sendfile of a file's bytes) may send to the socket now: false,
  // with errno set (EAGAIN, clearing s.writable, or an earlier send's failure), while the ring holds
  // bytes of the socket's, which go first.
  bool may_send_directly(fd_state& s);
  // Ends the sending side now, or once the ring has sent the bytes it holds.
  void shutdown_write(fd_state& s);
  // What the kernel has not seen acknowledged, plus what the ring holds (and the end, if pending).
  int unacknowledged(fd_state& s);
  // Closes the socket now (true) or, while the ring still holds operations on it, once it lets go
  // (false: the waiter of `s` is resumed then).
  bool close(fd_state& s);

 private:
  // Bytes held for one socket's sends.
  struct send_slot {
    std::uint32_t len = 0;  // bytes held; those of the send in the ring come first
    std::uint32_t cap = 0;
    std::uint32_t in_flight = 0;  // bytes handed to the kernel's send: while 0, the buffer may move
    int flags = 0;                // for the bytes not yet handed over
    std::unique_ptr<char[]> data;
  };
  struct closing_socket {
    fd_state* s;
    clock::time_point by;
  };

  ring_engine(const ring_tuning& tuning, int epoll_fd);

  void arm_recv(fd_state& s);                                // leaves a multishot receive for `s` in the ring
  void stop_recv(fd_state& s);                               // asks the receive in the ring, if any, to end
  void hung_up(fd_state& s);                                 // the epoll set saw a reset or hang-up
  void peer_ended(fd_state& s);                              // the epoll set saw the peer end its side
  void received(fd_state& s, int res, std::uint32_t flags);  // a receive's completion
  void queue_buffer(fd_state& s, std::uint16_t id, int len);       // a filled buffer, to the socket's queue
  ssize_t take_received(fd_state& s, void* buf, std::size_t len);  // copies out of the queue
  void drop_received(fd_state& s);  // gives the queue's buffers back to the kernel

  std::uint16_t take_slot(std::size_t want);     // a free send slot for `want` bytes; 0 if none is left
  void give_back(std::uint16_t i);               // frees a send slot, keeping its buffer as a spare
  void socket_gone();                            // one socket fewer: past a fall, the spares go
  void reserve(send_slot& b, std::size_t want);  // grows the slot's buffer towards `want` more bytes
  // Copies what fits of the `want` bytes of `iov` into the socket's slot.
  ssize_t hold(fd_state& s, const iovec* iov, int count, int flags, std::size_t want);
  void queue_send(fd_state& s);     // a send of the slot's bytes, for the ring at the next wait or run
  void put_sends();                 // leaves the queued sends in the ring, in the order they came
  void arm_send(fd_state& s);       // leaves a send of the slot's bytes in the ring
  void stop_send(fd_state& s);      // cancels the send in the ring, if any
  void sent(fd_state& s, int res);  // a send's completion

  bool completed(std::uint64_t data, int res, std::uint32_t flags);  // true: the epoll set's
  void settle(fd_state& s);           // after a completion: resume, wait on, or finish a close
  void finish_close(fd_state& s);     // closes a socket the ring has let go of, resuming its owner
  void cancel(std::uint64_t target);  // asks the ring to end the operation tagged `target`

  uring ring_;
  const ring_tuning tuning_;
  const int epoll_fd_;
  std::vector<send_slot> slots_{1};                       // slot 0 stands for "none"
  std::vector<std::uint16_t> free_slots_;                 // without a buffer
  std::vector<std::uint16_t> spare_slots_[send_classes];  // free, with a buffer of each size class
  crowd_gauge sockets_;                  // connection sockets taken on by add() and not yet closed
  std::vector<closing_socket> closing_;  // closed by their owners while bytes were still held
  std::size_t letting_go_ = 0;           // sockets closed by their owners that the ring still holds
  std::size_t slots_in_use_ = 0;         // send slots holding a socket's bytes
  unsigned turn_completions_ = 0;        // what the loop's last wait brought
  std::vector<fd_state*> unsent_;        // sends queued this turn (see put_sends)
  // Received buffers waiting in a socket's queue: their length and the next one in the queue.
  std::vector<std::uint16_t> buffer_length_;
  std::vector<std::uint16_t> next_buffer_;
};

}  // namespace io
