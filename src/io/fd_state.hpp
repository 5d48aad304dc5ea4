// fd_state: what an event loop knows of one descriptor it watches (its readiness and the one coroutine
// waiting on it), with the io_uring engine's own part for a connection socket kept beside it in the same
// 24 bytes. Every idle connection holds one, so it stays small.
#pragma once

#include <coroutine>
#include <cstdint>

namespace io {

// The io_uring engine's state of one connection socket. Only that engine reads or writes it; on epoll it
// keeps its initial values. What receives brought and the connection has not yet taken is a queue of
// provided buffers from `buffer_id`, read up to `offset` in the first, then, when `ended`, the end of
// stream (`recv_error` 0) or a failure; bytes held for sending sit in slot `send_slot`.
struct ring_part {
  static constexpr std::uint16_t no_buffer = 0xffff;

  bool in_ring : 1 = false;        // a connection socket of an io_uring loop: waits are left in the ring
  bool recv_armed : 1 = false;     // a multishot receive: it delivers until it ends or is cancelled
  bool recv_stopping : 1 = false;  // ... and it has been asked to end
  bool in_epoll : 1 = false;       // watched by the loop's epoll set for room to send
  bool send_armed : 1 = false;
  bool send_stopping : 1 = false;  // the send has been cancelled: what it has not sent is dropped
  bool received : 1 = false;
  bool ended : 1 = false;
  bool shut_pending : 1 = false;  // shutdown(SHUT_WR) once the held bytes are sent
  bool closing : 1 = false;       // close() waits for the ring to let go of the socket
  std::uint8_t recv_error = 0;    // the errno that ended the receives, 0 for the end of stream
  std::uint8_t send_error = 0;    // the errno of a failed send
  std::uint16_t buffer_id = no_buffer;
  std::uint16_t offset = 0;
  std::uint16_t send_slot = 0;  // the slot of the bytes held for sending; 0: nothing held
};

// Readiness of one connection socket (or watched descriptor) and the one coroutine waiting on it.
// Owned by the connection; it must stay at the same address while the loop may refer to it, that is
// until the loop's close() has finished.
struct fd_state {
  enum class wait_kind : std::uint8_t { none, read, write, either };
  int fd = -1;
  bool readable : 1 = true;  // optimistic: the first read is always tried
  bool writable : 1 = true;
  bool hup : 1 = false;         // the peer shut down or reset: a short read no longer means "drained"
  bool registered : 1 = false;  // add() or watch() succeeded
  wait_kind waiting = wait_kind::none;
  ring_part ring;
  std::coroutine_handle<> waiter;

  // Whether what a wait of kind `k` waits for has come.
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

// Resumes the coroutine waiting on `s` if what it waits for has come; `s` may be gone afterwards.
inline void resume_if_ready(fd_state& s) {
  if (!s.waiter || !s.ready_for(s.waiting)) return;
  // The coroutine may end and free `s` while it runs: take what is needed first.
  auto h = s.waiter;
  s.waiter = nullptr;
  s.waiting = fd_state::wait_kind::none;
  h.resume();
}

}  // namespace io
