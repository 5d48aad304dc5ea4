// Describing the fixed body once: its bytes, the file and pipes it is sent from, and its content type.
#include "server/fixed_body.hpp"

#include "http/sniff.hpp"

namespace http {

fixed_body describe_fixed_body(std::string_view bytes, int file_fd, const io::block_pipes* pipes) {
  return {bytes, file_fd, pipes, detect_content_type(bytes)};
}

}  // namespace http
