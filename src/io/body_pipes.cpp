// The pipes of piped blocks, found by the block's descriptor, and a connection's pipe sending from them.
#include "io/body_pipes.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "io/direct_io.hpp"

namespace io {
namespace {

// One piped block: pipe i holds bytes [i * chunk, (i + 1) * chunk) of the file.
struct piped_block {
  int file_fd;
  std::size_t size;
  std::size_t chunk;
  std::vector<int> read_ends;
};

// Blocks are piped before the loops that send them start, and never unpiped: readers find them
// without a lock, writers take one. Few blocks are ever made (the server has one body).
constexpr std::size_t max_blocks = 32;
// Pipes per block: past this many, the block is sent with sendfile (descriptors are not spent on it).
constexpr std::size_t max_pipes_per_block = 64;
std::array<std::atomic<const piped_block*>, max_blocks> blocks{};
std::atomic<std::size_t> block_count{0};
std::mutex adding;

const piped_block* find(int file_fd) {
  const std::size_t n = block_count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n; ++i) {
    const piped_block* b = blocks[i].load(std::memory_order_acquire);
    if (b->file_fd == file_fd) return b;
  }
  return nullptr;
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

bool pipe_block(const file_block& block, std::size_t chunk) {
  const long page = sysconf(_SC_PAGESIZE);
  if (block.fd < 0 || block.size == 0 || chunk == 0 || chunk % static_cast<std::size_t>(page) != 0 ||
      chunk > static_cast<std::size_t>(INT32_MAX))
    return false;
  const std::size_t pipes = (block.size + chunk - 1) / chunk;
  if (pipes > max_pipes_per_block) return false;
  auto b = std::make_unique<piped_block>(piped_block{block.fd, block.size, chunk, {}});
  for (std::size_t i = 0; i < pipes; ++i) {
    const std::size_t from = i * chunk;
    const int fd = fill_pipe(block.data + from, std::min(chunk, block.size - from), chunk);
    if (fd < 0) {
      for (int r : b->read_ends) ::close(r);
      return false;
    }
    b->read_ends.push_back(fd);
  }
  std::lock_guard<std::mutex> lock(adding);
  const std::size_t n = block_count.load(std::memory_order_relaxed);
  if (n == max_blocks) {
    for (int r : b->read_ends) ::close(r);
    return false;
  }
  blocks[n].store(b.release(), std::memory_order_release);
  block_count.store(n + 1, std::memory_order_release);
  return true;
}

splice_pipe::~splice_pipe() { close(); }

void splice_pipe::drop() {
  if (held_ > 0) close();
}

void splice_pipe::close() {
  if (read_end_ >= 0) ::close(read_end_);
  if (write_end_ >= 0) ::close(write_end_);
  read_end_ = write_end_ = -1;
  capacity_ = held_ = 0;
}

bool splice_pipe::open(std::size_t capacity) {
  if (read_end_ >= 0 && capacity_ >= capacity) return true;
  close();
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) return false;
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

ssize_t splice_pipe::send(fd_state& s, int file_fd, off_t* offset, std::size_t count) {
  // Held bytes that are not the ones asked for (a response ended and another began) are dropped.
  if (held_ > 0 && (file_fd != file_fd_ || *offset + static_cast<off_t>(held_) != end_)) drop();
  if (held_ == 0) {
    const piped_block* b = find(file_fd);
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
  // More of the body follows what the pipe holds: let the kernel fill whole segments.
  const unsigned more = count > held_ ? SPLICE_F_MORE : 0;
  for (;;) {
    const ssize_t w = splice(read_end_, nullptr, s.fd, nullptr, std::min(held_, count), SPLICE_F_NONBLOCK | more);
    if (w < 0 && errno == EINTR) continue;
    if (w > 0) {
      held_ -= static_cast<std::size_t>(w);
      *offset += w;
    }
    return failed_with(s, w);
  }
}

}  // namespace io
