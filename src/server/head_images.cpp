// Making a prepared head from the head built field by field, and keeping a body in it.
#include "server/head_images.hpp"

#include <sys/uio.h>

namespace http {

void head_images::make(prepared_head& h, out_queue& head, std::int64_t length, std::string_view content_type,
                       std::int64_t now) {
  h.bytes.clear();
  iovec iov[8];
  for (int n; (n = head.gather(iov, 8)) > 0;) {
    const std::size_t before = h.bytes.size();
    for (int i = 0; i < n; ++i) h.bytes.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    head.consume(h.bytes.size() - before);
  }
  h.date_at = h.bytes.find("\r\nDate: ") + 8;
  h.date_second = now;
  h.length = length;
  h.type_at = content_type.empty() ? 0 : h.bytes.find("\r\nContent-Type: ") + 16;
  h.type_size = content_type.size();
  h.type_from = content_type.data();
  h.head_size = h.bytes.size();
  h.body = {};
}

void head_images::put_body(prepared_head& h, std::string_view body) {
  h.bytes.resize(h.head_size);
  h.bytes.append(body);
  h.body = body;
}

}  // namespace http
