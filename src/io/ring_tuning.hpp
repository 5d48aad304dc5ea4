// The tuning of an io_uring loop's ring, chosen when the loop is made: the sizes of its rings and
// receive buffers, and the rules that decide when a send goes through the ring and how long a wait
// first looks for completions already there.
#pragma once

namespace io {

// How one engine's ring is sized and driven, fixed when it is made.
struct ring_tuning {
  // Since Linux 5.12 the rings are charged to the memory cgroup, not to locked memory; they are
  // small all the same, as each loop has one whatever its load.
  // Each connection has at most a receive and a send in the ring, plus their cancellations; a full
  // submission ring is submitted on the spot, and completions beyond the ring's size wait in the
  // kernel's overflow list (IORING_FEAT_NODROP): none is lost. The engine keeps a turn's completions
  // within the ring all the same, as a multishot receive that meets that list ends (measured with
  // 8,192 connections a loop: every completion overflowed, and every request was read with a system
  // call and its receive left in the ring again).
  unsigned entries = 256;  // a power of two
  unsigned completions = 1024;
  // Provided receive buffers: one is held only from a receive's completion until the connection has
  // copied it into its own buffer, so few serve many connections. When they run out, a receive
  // completes with ENOBUFS and the connection reads with a system call instead. A buffer holds what
  // the connection's read buffer takes at once (4 KiB): a head with a few kilobytes of cookies, or
  // 16 pipelined heads as a proxy forwards them, arrive in one receive and one completion, where
  // buffers of a kilobyte took three or four, each a turn of the connection's parse (measured: a
  // third less CPU per request for 2.3 KB heads, a sixth less for pipelined ones). Only the ring's
  // entries are charged to the kernel; the buffers are ordinary memory, in use only as far as they
  // have been handed out. The kernel takes them in turn, so every one handed out is soon in memory:
  // they are handed out a few at a time, when receives find none left.
  unsigned receive_buffers = 512;  // a power of two, below ring_part::no_buffer
  unsigned receive_buffers_at_first = 16;
  unsigned receive_buffer_size = 4096;  // at most 65535: lengths are kept in 16 bits
  // A loop turn that brought fewer completions than this has few sends to gather into its next
  // system call, so its sends go straight to the socket, as on epoll: that costs less than the copy
  // into a send buffer, the ring's send and its completion, which takes one more turn of the loop
  // before the wait. Busier turns hand their sends to the ring. 0: every send goes through the ring.
  unsigned direct_send_below = 4;
  // A turn that brought at least this many completions may have left more waiting in the kernel,
  // which posts only so many at a time: the next wait first takes what is there without sleeping.
  unsigned busy_turn = 20;
};

}  // namespace io
