// The sealed in-memory file that holds a large body, mapped for reading and sent with sendfile or from
// pipes.
#include "io/file_block.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace io {

status make_file_block(std::size_t size, file_block& out) {
  int fd = memfd_create("hellod-body", MFD_CLOEXEC);
  if (fd < 0) return status::system(errno, "memfd_create");
  if (ftruncate(fd, static_cast<off_t>(size)) != 0) {
    // Saved first, since close() may overwrite errno.
    const int err = errno;
    ::close(fd);
    return status::system(err, "ftruncate");
  }
  // MAP_SHARED makes bytes written through the pointer readable through fd; mmap rejects a zero
  // length, so an empty block keeps a null pointer.
  void* p = size == 0 ? nullptr : mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) {
    const int err = errno;
    ::close(fd);
    return status::system(err, "mmap");
  }
  out = {static_cast<char*>(p), size, fd};
  return {};
}

void seal(const file_block& block) {
  if (block.size > 0) mprotect(block.data, block.size, PROT_READ);
}

}  // namespace io
