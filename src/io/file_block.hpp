// Memory that is also a file: a block of bytes in an anonymous in-memory file, mapped into the
// process. The server's large fixed body lives in one, so responses can hand its pages to the socket
// with sendfile(2) instead of copying them in with every write.
//
// Registration happens before serving starts, from one thread; lookups afterwards take no lock.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <string_view>

namespace io {

struct file_block {
  char* data = nullptr;  // `size` bytes, readable and writable until seal_read_only()
  std::size_t size = 0;
  int fd = -1;
};

// Creates a zero-filled block of `size` bytes. Returns false with `error` set (an errno value) when
// the system cannot provide it.
bool make_file_block(std::size_t size, file_block& out, int& error);

// Makes the block read-only and registers it, so that find_file_region() finds it.
void seal_and_register(const file_block& block);

// When `bytes` lie inside a registered block: its descriptor and the offset of `bytes` in it.
bool find_file_region(std::string_view bytes, int& fd, off_t& offset);

}  // namespace io
