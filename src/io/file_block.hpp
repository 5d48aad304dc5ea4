// Memory that is also a file: a block of bytes in an anonymous in-memory file, mapped into the
// process. The server's large fixed body lives in one, so responses can hand its pages to the socket
// with sendfile(2) instead of copying them in with every write.
#pragma once

#include <sys/types.h>

#include <cstddef>

#include "io/status.hpp"

namespace io {

struct file_block {
  char* data = nullptr;  // `size` bytes, readable and writable until seal()
  std::size_t size = 0;
  int fd = -1;
};

// Creates a zero-filled block of `size` bytes in `out`; fails when the system cannot provide it.
status make_file_block(std::size_t size, file_block& out);

// Makes the block read-only: from now on it only serves to be read and sent.
void seal(const file_block& block);

}  // namespace io
