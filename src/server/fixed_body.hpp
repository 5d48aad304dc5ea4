// fixed_body: a body that stays the same, at the same address, for the life of the process, such as
// the server's one response body. Described once, it is sent by reference and never copied: its
// content type is known in advance, and when it lies in an in-memory file, large pieces of it go to
// the socket with sendfile(2), or out of the file's pipes.
#pragma once

#include <string_view>

#include "io/body_pipes.hpp"

namespace http {

struct fixed_body {
  std::string_view bytes;
  int file_fd = -1;                        // an in-memory file holding `bytes` from offset 0, or -1
  const io::block_pipes* pipes = nullptr;  // the same bytes in pipes (see io/body_pipes.hpp), or null
  std::string_view content_type;           // what content-type detection gives for `bytes`
};

// Describes `bytes` (which must outlive every response that carries them); `file_fd`, when not -1,
// is a read-only in-memory file that holds them from its offset 0, and `pipes`, when not null, the
// pipes of that file.
fixed_body describe_fixed_body(std::string_view bytes, int file_fd = -1,
                               const io::block_pipes* pipes = nullptr);

}  // namespace http
