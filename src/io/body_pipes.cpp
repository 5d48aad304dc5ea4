// The pipes of piped blocks, and a connection's pipe sending from them.
#include "io/body_pipes.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <vector>

#include "io/direct_io.hpp"

namespace io {
namespace {

// Pipes per block: past this many, the block is sent with sendfile (descriptors are not spent on it).
constexpr std::size_t max_pipes_per_block = 64;

// The pages the process's pipes may hold at once: a quarter of what the system lets one user's pipes
// hold before it shrinks every new pipe of that user (fs.pipe-user-pages-soft), so that the other
// programs of the same user keep pipes of the usual size. Past it, bodies go with sendfile.
std::size_t page_budget() {
  static const std::size_t budget = [] {
    std::size_t soft = 16384;  // the system's default
    std::ifstream("/proc/sys/fs/pipe-user-pages-soft") >> soft;
    return soft == 0 ? std::size_t{1} << 20 : soft / 4;
  }();
  return budget;
}
std::atomic<std::size_t> pages_held{0};
std::atomic<std::size_t> block_pages_held{0};  // of pages_held, by the blocks' pipes

// The pages a pipe of `bytes` takes: the kernel gives pipes a power of two of them.
std::size_t pipe_pages(std::size_t bytes) {
  const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
  std::size_t pages = 1;
  while (pages * page < bytes) pages *= 2;
  return pages;
}

bool take_pages(std::size_t n, std::size_t limit, std::atomic<std::size_t>& count = pages_held) {
  std::size_t held = count.load(std::memory_order_relaxed);
  do {
    if (held + n > limit) return false;
  } while (!count.compare_exchange_weak(held, held + n, std::memory_order_relaxed));
  return true;
}

void give_pages(std::size_t n) { pages_held.fetch_sub(n, std::memory_order_relaxed); }

// The blocks' pipes take at most half of the pages, leaving the rest to the connections.
bool take_block_pages(std::size_t n) {
  if (!take_pages(n, page_budget() / 2, block_pages_held)) return false;
  if (take_pages(n, page_budget())) return true;
  block_pages_held.fetch_sub(n, std::memory_order_relaxed);
  return false;
}

void give_block_pages(std::size_t n) {
  block_pages_held.fetch_sub(n, std::memory_order_relaxed);
  give_pages(n);
}

// A pipe holding `size` bytes from `data`, or -1 (its read end; the write end is closed).
int fill_pipe(const char* data, std::size_t size, std::size_t capacity) {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC) != 0) return -1;
  bool ok = fcntl(ends[1], F_SETPIPE_SZ, static_cast<int>(capacity)) >= static_cast<int>(capacity);
  for (std::size_t done = 0; ok && done < size;) {
    iovec v{const_cast<char*>(data + done), size - done};
    const ssize_t n = vmsplice(ends[1], &v, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    ok = n > 0;
    if (ok) done += static_cast<std::size_t>(n);
  }
  ::close(ends[1]);
  if (ok) return ends[0];
  ::close(ends[0]);
  return -1;
}

ssize_t failed_with(fd_state& s, ssize_t w) {
  if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) s.writable = false;
  return w;
}

}  // namespace

// Pipe i holds bytes [i * chunk, (i + 1) * chunk) of `data`.
class block_pipes {
 public:
  const char* data;
  std::size_t size;
  std::size_t chunk;
  std::vector<int> read_ends;

  std::size_t pages() const { return read_ends.size() * pipe_pages(chunk); }
  void close() {
    for (int r : read_ends) ::close(r);
    give_block_pages(pages());
    read_ends.clear();
  }
};

namespace {

// Pipes holding `size` bytes from `data` in chunks; null when they cannot be had.
std::unique_ptr<block_pipes> fill_pipes(const char* data, std::size_t size, std::size_t chunk) {
  const std::size_t pipes = (size + chunk - 1) / chunk;
  if (pipes > max_pipes_per_block || !take_block_pages(pipes * pipe_pages(chunk))) return nullptr;
  auto b = std::make_unique<block_pipes>(block_pipes{data, size, chunk, {}});
  for (std::size_t i = 0; i < pipes; ++i) {
    const std::size_t from = i * chunk;
    const int fd = fill_pipe(data + from, std::min(chunk, size - from), chunk);
    if (fd < 0) {
      for (int r : b->read_ends) ::close(r);
      give_block_pages(pipes * pipe_pages(chunk));
      return nullptr;
    }
    b->read_ends.push_back(fd);
  }
  return b;
}

// The bytes of small blocks each loop keeps a copy of, in pipes of its own (see pipe_copies).
constexpr std::size_t own_copy_limit = std::size_t{4} << 20;

// The copy's memory is unmapped once it is in the pipes: their buffers keep its pages.
std::unique_ptr<block_pipes> copy_into_own_pipes(const block_pipes& shared) {
  void* p = mmap(nullptr, shared.size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) return nullptr;
  std::memcpy(p, shared.data, shared.size);
  auto own = fill_pipes(static_cast<const char*>(p), shared.size, shared.chunk);
  munmap(p, shared.size);
  if (own) own->data = shared.data;
  return own;
}

}  // namespace

const block_pipes* make_block_pipes(const file_block& block, std::size_t chunk) {
  const long page = sysconf(_SC_PAGESIZE);
  if (block.fd < 0 || block.size == 0 || chunk == 0 || chunk % static_cast<std::size_t>(page) != 0 ||
      chunk > static_cast<std::size_t>(INT32_MAX))
    return nullptr;
  return fill_pipes(block.data, block.size, chunk).release();  // as the block itself, never freed
}

pipe_copies::pipe_copies() = default;

pipe_copies::~pipe_copies() {
  for (entry& e : entries_) {
    if (e.own) e.own->close();
    delete e.own;
  }
}

const block_pipes* pipe_copies::of(const block_pipes* shared) {
  if (!shared) return shared;
  for (const entry& e : entries_)
    if (e.shared == shared) return e.own ? e.own : shared;
  entry e{shared, nullptr};
  if (copied_ + shared->size <= own_copy_limit) {
    e.own = copy_into_own_pipes(*shared).release();
    if (e.own) copied_ += shared->size;
  }
  entries_.push_back(e);
  return e.own ? e.own : shared;
}

splice_pipe::~splice_pipe() { close(); }

void splice_pipe::drop() {
  if (held_ > 0) close();
}

void splice_pipe::close() {
  if (read_end_ >= 0) ::close(read_end_);
  if (write_end_ >= 0) ::close(write_end_);
  give_pages(pages_);
  read_end_ = write_end_ = -1;
  capacity_ = held_ = pages_ = 0;
}

bool splice_pipe::open(std::size_t capacity) {
  if (read_end_ >= 0 && capacity_ >= capacity) return true;
  close();
  const std::size_t pages = pipe_pages(capacity);
  if (!take_pages(pages, page_budget())) return false;
  pages_ = pages;
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) {
    close();
    return false;
  }
  read_end_ = ends[0];
  write_end_ = ends[1];
  const int got = fcntl(write_end_, F_SETPIPE_SZ, static_cast<int>(capacity));
  if (got < static_cast<int>(capacity)) {
    close();
    return false;
  }
  capacity_ = static_cast<std::size_t>(got);
  return true;
}

ssize_t splice_pipe::send(fd_state& s, const block_pipes* b, int file_fd, off_t* offset, std::size_t count,
                          bool more_follows) {
  // Held bytes that are not the ones asked for (a response ended and another began) are dropped.
  if (held_ > 0 && (file_fd != file_fd_ || *offset + static_cast<off_t>(held_) != end_)) drop();
  if (held_ == 0) {
    const auto at = static_cast<std::size_t>(*offset);
    // Only a whole chunk is teed: a pipe can be duplicated from its start alone.
    const std::size_t left = b ? std::min(b->chunk, b->size - std::min(at, b->size)) : 0;
    if (!b || at % b->chunk != 0 || left == 0 || count < left || !open(std::min(b->chunk, b->size)))
      return direct::sendfile(s, file_fd, offset, count);
    ssize_t t;
    do {
      t = tee(b->read_ends[at / b->chunk], write_end_, left, SPLICE_F_NONBLOCK);
    } while (t < 0 && errno == EINTR);
    if (t <= 0) return direct::sendfile(s, file_fd, offset, count);
    held_ = static_cast<std::size_t>(t);
    file_fd_ = file_fd;
    end_ = *offset + t;
  }
  // More of the body, or other bytes, follow what the pipe holds: let the kernel fill whole segments.
  // A last segment sent alone costs the sender and the receiver as much as a full one.
  const unsigned more = count > held_ || more_follows ? SPLICE_F_MORE : 0;
  for (;;) {
    const ssize_t w =
        splice(read_end_, nullptr, s.fd, nullptr, std::min(held_, count), SPLICE_F_NONBLOCK | more);
    if (w < 0 && errno == EINTR) continue;
    if (w > 0) {
      held_ -= static_cast<std::size_t>(w);
      *offset += w;
    }
    return failed_with(s, w);
  }
}

}  // namespace io
