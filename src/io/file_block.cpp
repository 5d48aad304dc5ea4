#include "io/file_block.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace io {
namespace {

constexpr int max_regions = 16;
file_block regions[max_regions];
std::atomic<int> region_count{0};

}  // namespace

bool make_file_block(std::size_t size, file_block& out, int& error) {
  int fd = memfd_create("hellod-body", MFD_CLOEXEC);
  if (fd < 0) {
    error = errno;
    return false;
  }
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    error = errno;
    ::close(fd);
    return false;
  }
  void* p = size == 0 ? nullptr : mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    error = errno;
    ::close(fd);
    return false;
  }
  out = {static_cast<char*>(p), size, fd};
  return true;
}

void seal_and_register(const file_block& block) {
  if (block.size > 0) mprotect(block.data, block.size, PROT_READ);
  int n = region_count.load(std::memory_order_relaxed);
  if (n == max_regions) return;  // it stays an ordinary block of memory
  regions[n] = block;
  region_count.store(n + 1, std::memory_order_release);
}

bool find_file_region(std::string_view bytes, int& fd, off_t& offset) {
  int n = region_count.load(std::memory_order_acquire);
  for (int i = 0; i < n; ++i) {
    const file_block& r = regions[i];
    if (bytes.data() >= r.data && bytes.data() + bytes.size() <= r.data + r.size) {
      fd = r.fd;
      offset = bytes.data() - r.data;
      return true;
    }
  }
  return false;
}

}  // namespace io
