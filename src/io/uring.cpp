// The io_uring instance of one loop over the raw system calls: set-up, the mapped rings, the provided
// receive buffers, submission and completion.
#include "io/uring.hpp"

#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace io {
namespace {

int sys_setup(unsigned entries, io_uring_params* p) {
  return static_cast<int>(::syscall(__NR_io_uring_setup, entries, p));
}

int sys_enter(int fd, unsigned to_submit, unsigned min_complete, unsigned flags, const void* arg,
              std::size_t arg_size) {
  return static_cast<int>(::syscall(__NR_io_uring_enter, fd, to_submit, min_complete, flags, arg, arg_size));
}

int sys_register(int fd, unsigned op, const void* arg, unsigned nr) {
  return static_cast<int>(::syscall(__NR_io_uring_register, fd, op, arg, nr));
}

// A single thread may submit, completion work runs only when that thread asks for events, and a
// failing entry does not stop the rest of its batch. submit_and_wait() and sqe() rely on the last
// two.
constexpr unsigned setup_flags =
    IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN | IORING_SETUP_SUBMIT_ALL;
constexpr unsigned needed_features = IORING_FEAT_SINGLE_MMAP | IORING_FEAT_NODROP | IORING_FEAT_EXT_ARG;

// Tries the real thing on a throwaway ring of four entries, because a version check would miss a
// process that is denied io_uring. The setup flags, features, operations and buffer-ring
// registration must all be accepted.
bool probe() {
  io_uring_params p{};
  p.flags = setup_flags;
  const int fd = sys_setup(4, &p);
  if (fd < 0) return false;
  bool ok = (p.features & needed_features) == needed_features;
  if (ok) {
    constexpr unsigned n_ops = 64;
    auto storage =
        std::make_unique<unsigned char[]>(sizeof(io_uring_probe) + n_ops * sizeof(io_uring_probe_op));
    auto* pr = reinterpret_cast<io_uring_probe*>(storage.get());
    std::memset(pr, 0, sizeof(io_uring_probe) + n_ops * sizeof(io_uring_probe_op));
    ok = sys_register(fd, IORING_REGISTER_PROBE, pr, n_ops) == 0;
    for (unsigned op : {IORING_OP_RECV, IORING_OP_SEND, IORING_OP_POLL_ADD, IORING_OP_ASYNC_CANCEL}) {
      // The bound on last_op comes first, so that an operation the kernel does not know is never
      // looked up.
      ok = ok && op <= pr->last_op && (pr->ops[op].flags & IO_URING_OP_SUPPORTED);
    }
  }
  if (ok) {
    // Provided-buffer rings (one page is the smallest ring that can be registered).
    const long page = ::sysconf(_SC_PAGESIZE);
    void* mem = ::mmap(nullptr, static_cast<std::size_t>(page), PROT_READ | PROT_WRITE,
                       MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
    if (mem == MAP_FAILED) {
      ok = false;
    } else {
      io_uring_buf_reg reg{};
      reg.ring_addr = reinterpret_cast<std::uint64_t>(mem);
      reg.ring_entries = 1;
      reg.bgid = 0;
      ok = sys_register(fd, IORING_REGISTER_PBUF_RING, &reg, 1) == 0;
      ::munmap(mem, static_cast<std::size_t>(page));
    }
  }
  ::close(fd);
  return ok;
}

}  // namespace

// The static is initialised once, even with several threads calling, so later calls repeat the
// first answer without touching the kernel.
bool uring::available() {
  static const bool yes = probe();
  return yes;
}

// Each resource is tested on its own, so a setup that stopped halfway still releases what it had
// obtained.
uring::~uring() {
  if (buf_base_) ::munmap(buf_base_, static_cast<std::size_t>(buf_count_) * buf_size_);
  if (buf_ring_) ::munmap(buf_ring_, buf_ring_size_);
  if (sqes_) ::munmap(sqes_, sqes_size_);
  if (sq_map_) ::munmap(sq_map_, sq_map_size_);
  if (fd_ >= 0) ::close(fd_);
}

status uring::setup(unsigned entries, unsigned cq_entries) {
  io_uring_params p{};
  // Created disabled, the ring is tied to its single submitting thread by enable(), not by this
  // call, so setup may run on another thread. Without the CQSIZE flag the kernel would ignore
  // cq_entries and use twice the submission entries, 512 for 256.
  p.flags = setup_flags | IORING_SETUP_R_DISABLED | IORING_SETUP_CQSIZE;
  p.cq_entries = cq_entries;
  fd_ = sys_setup(entries, &p);
  if (fd_ < 0) return status::system(errno, "io_uring_setup");
  features_ = p.features;
  if ((features_ & needed_features) != needed_features) return status::failure(ENOSYS, "io_uring features");

  // One mapping holds both rings (IORING_FEAT_SINGLE_MMAP).
  const std::size_t sq_size = p.sq_off.array + p.sq_entries * sizeof(unsigned);
  const std::size_t cq_size = p.cq_off.cqes + p.cq_entries * sizeof(io_uring_cqe);
  // The shared mapping has to reach the end of whichever ring extends further.
  sq_map_size_ = sq_size > cq_size ? sq_size : cq_size;
  sq_map_ = ::mmap(nullptr, sq_map_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_,
                   IORING_OFF_SQ_RING);
  if (sq_map_ == MAP_FAILED) {
    // Cleared because MAP_FAILED is not null, and the destructor would otherwise try to unmap it.
    sq_map_ = nullptr;
    return status::system(errno, "mmap io_uring");
  }
  sqes_size_ = p.sq_entries * sizeof(io_uring_sqe);
  void* sqes =
      ::mmap(nullptr, sqes_size_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_POPULATE, fd_, IORING_OFF_SQES);
  if (sqes == MAP_FAILED) return status::system(errno, "mmap io_uring");
  sqes_ = static_cast<io_uring_sqe*>(sqes);

  auto* base = static_cast<char*>(sq_map_);
  sq_head_ = reinterpret_cast<unsigned*>(base + p.sq_off.head);
  sq_tail_ = reinterpret_cast<unsigned*>(base + p.sq_off.tail);
  sq_mask_ = *reinterpret_cast<unsigned*>(base + p.sq_off.ring_mask);
  sq_array_ = reinterpret_cast<unsigned*>(base + p.sq_off.array);
  // The slot array maps ring positions to entries one to one, once and for all.
  for (unsigned i = 0; i < p.sq_entries; ++i) sq_array_[i] = i;
  sqe_tail_ = *sq_tail_;
  cq_head_ = reinterpret_cast<unsigned*>(base + p.cq_off.head);
  cq_tail_ = reinterpret_cast<unsigned*>(base + p.cq_off.tail);
  cq_mask_ = *reinterpret_cast<unsigned*>(base + p.cq_off.ring_mask);
  cqes_ = reinterpret_cast<io_uring_cqe*>(base + p.cq_off.cqes);
  return {};
}

status uring::enable() {
  if (sys_register(fd_, IORING_REGISTER_ENABLE_RINGS, nullptr, 0) != 0)
    return status::system(errno, "io_uring_register");
  return {};
}

// Returns a zeroed entry that is already counted in the private tail, so the caller must fill it
// before anything submits. With 256 entries the mask is 255: tail 300 and head 44 differ by 256,
// which is full. The unsigned subtraction stays right when the counters wrap.
io_uring_sqe* uring::sqe() {
  // Full: hand what is queued to the kernel, which takes every entry (the ring is set up to submit
  // all of them even when one fails).
  for (int tries = 0;
       sqe_tail_ - std::atomic_ref<unsigned>(*sq_head_).load(std::memory_order_acquire) > sq_mask_; ++tries) {
    // There is no way to report failure to the caller, so a kernel that frees no entry in 100
    // submits ends the process.
    if (tries == 100) std::abort();
    submit();
  }
  io_uring_sqe* e = &sqes_[sqe_tail_ & sq_mask_];
  ++sqe_tail_;
  std::memset(e, 0, sizeof *e);
  return e;
}

void uring::submit_pending(unsigned wait_for, const timespec* timeout, bool& failed) {
  failed = false;
  // The release store makes the filled entries visible to the kernel before the tail that covers
  // them.
  std::atomic_ref<unsigned>(*sq_tail_).store(sqe_tail_, std::memory_order_release);
  for (;;) {
    // Counted from the kernel's head, so entries an earlier call left unconsumed are offered
    // again.
    const unsigned to_submit =
        sqe_tail_ - std::atomic_ref<unsigned>(*sq_head_).load(std::memory_order_acquire);
    unsigned flags = 0;
    io_uring_getevents_arg arg{};
    const void* argp = nullptr;
    std::size_t arg_size = 0;
    if (wait_for > 0) {
      flags |= IORING_ENTER_GETEVENTS;
      if (timeout) {
        arg.ts = reinterpret_cast<std::uint64_t>(timeout);
        flags |= IORING_ENTER_EXT_ARG;
        argp = &arg;
        arg_size = sizeof arg;
      }
    }
    if (to_submit == 0 && flags == 0) return;
    const int r = sys_enter(fd_, to_submit, wait_for, flags, argp, arg_size);
    if (r >= 0) return;
    // An interruption or an expired timeout is a normal end of the wait, and the caller simply
    // looks for completions.
    if (errno == EINTR || errno == ETIME) return;
    // The completion ring is full (its overflow list too): the caller must take completions first.
    if (errno == EBUSY || errno == EAGAIN) return;
    failed = true;
    return;
  }
}

bool uring::submit_and_wait(const timespec* timeout, unsigned expect) {
  // Completions that arrive while the thread runs (a multishot receive's, among them) are deferred:
  // the kernel posts them only when the thread asks for events, and no more of them in one go than
  // the number of events asked for, or 20. Asking for one would cap a busy turn at about 40
  // completions however many wait, and leave the rest for the turns after. So a busy loop asks
  // first, without waiting, for as many as it expects, and waits for one only when that brings none.
  // Asking for more than is there would cost a timer's round trip before the call returns.
  static const timespec zero{};
  const bool no_wait = timeout && timeout->tv_sec == 0 && timeout->tv_nsec == 0;
  bool failed = false;
  if (no_wait || expect > 1) {
    submit_pending(std::clamp(expect, 1u, (cq_mask_ + 1) / 2), &zero, failed);
    if (failed || no_wait || ready() > 0) return !failed;
  }
  submit_pending(1, timeout, failed);
  return !failed;
}

// The result is dropped; entries the kernel did not take remain queued for the next submit.
void uring::submit() {
  bool failed;
  submit_pending(0, nullptr, failed);
}

// `count` must be a power of two, since positions are masked with count - 1. All the buffers are
// reserved here, but the kernel gets only the first `first` of them.
status uring::setup_buffers(unsigned count, unsigned size, unsigned first) {
  buf_ring_size_ = count * sizeof(io_uring_buf);
  void* ring = ::mmap(nullptr, buf_ring_size_, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE, -1, 0);
  if (ring == MAP_FAILED) return status::system(errno, "mmap");
  buf_ring_ = static_cast<io_uring_buf_ring*>(ring);
  // Reserved whole, in memory only as far as buffers are handed out and used.
  void* bufs = ::mmap(nullptr, static_cast<std::size_t>(count) * size, PROT_READ | PROT_WRITE,
                      MAP_ANONYMOUS | MAP_PRIVATE | MAP_NORESERVE, -1, 0);
  if (bufs == MAP_FAILED) return status::system(errno, "mmap");
  buf_base_ = static_cast<char*>(bufs);
  buf_size_ = size;
  buf_count_ = count;
  buf_mask_ = count - 1;
  io_uring_buf_reg reg{};
  reg.ring_addr = reinterpret_cast<std::uint64_t>(buf_ring_);
  reg.ring_entries = count;
  reg.bgid = 0;
  if (sys_register(fd_, IORING_REGISTER_PBUF_RING, &reg, 1) != 0)
    return status::system(errno, "io_uring_register");
  buf_tail_ = 0;
  buf_given_ = 0;
  add_buffers(first);
  return {};
}

// Hands out buffers not yet given, in order of id, and returns how many. With 512 buffers and 500
// given, a request for 16 yields 12, with ids 500 to 511; after that it yields 0.
unsigned uring::add_buffers(unsigned n) {
  n = std::min(n, buf_count_ - buf_given_);
  for (unsigned i = 0; i < n; ++i) {
    io_uring_buf& b = buf_entry(static_cast<unsigned short>(buf_tail_ + i));
    // The fields are set one by one because the ring's tail shares memory with the reserved field
    // of entry 0, which assigning a whole entry would overwrite.
    b.addr = reinterpret_cast<std::uint64_t>(buffer(buf_given_ + i));
    b.len = buf_size_;
    b.bid = static_cast<unsigned short>(buf_given_ + i);
  }
  buf_given_ += n;
  buf_tail_ = static_cast<unsigned short>(buf_tail_ + n);
  std::atomic_ref<unsigned short>(buf_ring_->tail).store(buf_tail_, std::memory_order_release);
  return n;
}

// Puts a used buffer back at the tail, so its contents must have been copied out first: the kernel
// may fill it again at once. buf_given_ stays as it is, since the buffer was counted when first
// handed out.
void uring::recycle(unsigned id) {
  io_uring_buf& b = buf_entry(buf_tail_);
  b.addr = reinterpret_cast<std::uint64_t>(buffer(id));
  b.len = buf_size_;
  b.bid = static_cast<unsigned short>(id);
  ++buf_tail_;
  std::atomic_ref<unsigned short>(buf_ring_->tail).store(buf_tail_, std::memory_order_release);
}

}  // namespace io
