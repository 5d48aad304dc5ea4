// A bare io_uring instance over the system calls: the submission and completion rings mapped into
// memory, and one ring of provided receive buffers. One per loop thread; nothing here is shared.
//
// The ring is made disabled and bound to its thread by enable(), which the loop calls on its own
// thread: it is set up single-issuer with deferred task work, so completions are posted only when
// that thread waits in submit_and_wait(), one system call for a whole loop iteration.
#pragma once

#include <linux/io_uring.h>
#include <time.h>

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "io/status.hpp"

namespace io {

class uring {
 public:
  // Whether this kernel and this process allow a ring with everything the loop needs (probed once,
  // on a scratch ring): refused by a seccomp filter or by kernel.io_uring_disabled, or too old, it
  // answers false.
  static bool available();

  uring() = default;
  ~uring();
  uring(const uring&) = delete;
  uring& operator=(const uring&) = delete;

  // `entries` submission slots (a power of two); the completion ring holds `cq_entries`.
  status setup(unsigned entries, unsigned cq_entries);
  // Binds the ring to the calling thread and starts it.
  status enable();

  // A free submission entry, zeroed. When the ring is full, what is queued is submitted first.
  io_uring_sqe* sqe();
  // Submits what is queued and waits for at least one completion, or until `timeout` (null: no limit;
  // zero: do not wait). `expect`: how many completions the caller expects to be there at once (a busy
  // loop's: see the definition). Returns false only on a failure other than an interruption or the
  // time-out.
  bool submit_and_wait(const timespec* timeout, unsigned expect);
  // Submits what is queued without waiting.
  void submit();

  // The oldest completion not yet taken, or null; take() releases it.
  const io_uring_cqe* peek() const {
    const unsigned head = *cq_head_;
    if (head == std::atomic_ref<unsigned>(*cq_tail_).load(std::memory_order_acquire)) return nullptr;
    return &cqes_[head & cq_mask_];
  }
  void take() { std::atomic_ref<unsigned>(*cq_head_).store(*cq_head_ + 1, std::memory_order_release); }
  // How many completions wait to be taken.
  unsigned ready() const {
    return std::atomic_ref<unsigned>(*cq_tail_).load(std::memory_order_acquire) - *cq_head_;
  }
  // How many completions the completion ring holds, and how many more it holds now.
  unsigned completion_entries() const { return cq_mask_ + 1; }
  unsigned completion_room() const { return completion_entries() - ready(); }

  // Provided receive buffers: room for `count` (a power of two) of `size` bytes each, group 0, of
  // which the first `first` are handed to the kernel now and more by add_buffers(). A receive that
  // selects one names it in its completion's flags; recycle() gives it back to the kernel.
  status setup_buffers(unsigned count, unsigned size, unsigned first);
  // Hands up to `n` more buffers to the kernel; returns how many there were left to give.
  unsigned add_buffers(unsigned n);
  char* buffer(unsigned id) const { return buf_base_ + static_cast<std::size_t>(id) * buf_size_; }
  void recycle(unsigned id);

 private:
  // The ring's entries start at its first byte (the tail shares the first entry's last field).
  // Not through the header's flexible array member, which C++ compilers may place after padding.
  io_uring_buf& buf_entry(unsigned short position) const {
    return reinterpret_cast<io_uring_buf*>(buf_ring_)[position & buf_mask_];
  }
  void submit_pending(unsigned wait_for, const timespec* timeout, bool& failed);

  int fd_ = -1;
  unsigned features_ = 0;
  // Submission ring.
  void* sq_map_ = nullptr;
  std::size_t sq_map_size_ = 0;
  unsigned* sq_head_ = nullptr;
  unsigned* sq_tail_ = nullptr;
  unsigned sq_mask_ = 0;
  unsigned* sq_array_ = nullptr;
  io_uring_sqe* sqes_ = nullptr;
  std::size_t sqes_size_ = 0;
  unsigned sqe_tail_ = 0;  // ours: entries handed out, published to the kernel on submission
  // Completion ring (in the same mapping as the submission ring).
  unsigned* cq_head_ = nullptr;
  unsigned* cq_tail_ = nullptr;
  unsigned cq_mask_ = 0;
  io_uring_cqe* cqes_ = nullptr;
  // Provided buffers.
  io_uring_buf_ring* buf_ring_ = nullptr;
  std::size_t buf_ring_size_ = 0;
  unsigned buf_mask_ = 0;
  unsigned short buf_tail_ = 0;
  char* buf_base_ = nullptr;
  unsigned buf_size_ = 0;
  unsigned buf_count_ = 0;
  unsigned buf_given_ = 0;
};

}  // namespace io
