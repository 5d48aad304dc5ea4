// Making the failure values of system calls and their texts.
#include "io/status.hpp"

#include <cstring>

namespace io {

std::string error_text(int error) {
  char buf[256];
  // The GNU strerror_r returns the text's address, which need not be `buf`.
  const char* s = strerror_r(error, buf, sizeof buf);
  std::string text(s);
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z') text[0] = static_cast<char>(text[0] + 32);
  return text;
}

}  // namespace io
