// head_images: the prepared heads of the response writer's default shape, one per variant, and the
// rules of their use: when an image fits a response (the same length and content type), when it is
// made again, when its Date is rewritten, and when the body goes out in the image after the head.
// The writer alone consults them (response_writer::write_head); an image is made from the head the
// writer builds field by field, so both give the same bytes, which tests/unit/response_writer_test.cpp
// holds equal over a table of responses.
//
// Held by the writer, in a session of one loop: used on that loop's thread only.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "server/fixed_body.hpp"
#include "server/out_queue.hpp"
#include "server/prepared_head.hpp"

namespace http {

class head_images {
 public:
  // What tells the variants apart beyond length and content type: the Connection field or none.
  enum class connection_field : std::uint8_t { none, keep_alive, close };

  // The image for HTTP/1.1 (else 1.0) with the given Connection field.
  prepared_head& of(bool http_1_1, connection_field c) {
    return images_[(http_1_1 ? 3 : 0) + static_cast<std::size_t>(c)];
  }

  // Whether `h` is the head of a response of `length` bytes with `content_type` (empty: none).
  // Content types come from the content-type detection's constant texts, so the same address is the
  // same text; another address may still hold it.
  static bool fits(const prepared_head& h, std::int64_t length, std::string_view content_type) {
    return h.length == length && h.type_size == content_type.size() &&
           (h.type_from == content_type.data() ||
            std::string_view(h.bytes).substr(h.type_at, h.type_size) == content_type);
  }

  // Makes `h` again from `head`, the bytes of the head built field by field, for `length`,
  // `content_type` and the Date of the second `now`. Out of line: it runs once per variant and body.
  [[gnu::noinline]] static void make(prepared_head& h, out_queue& head, std::int64_t length,
                                     std::string_view content_type, std::int64_t now);

  // Queues the head of `h` and, where it may, `first` with it: a whole body from a fixed body
  // (`from`), small enough that the queue would copy it anyway, is kept in the image after the head
  // and leaves with it in one copy. Returns whether the body went with the head.
  static bool queue(prepared_head& h, std::string_view first, const fixed_body* from, out_queue& out) {
    // The bytes of a fixed body never change at their address: the same address and size are the
    // same bytes.
    const bool with_body = from != nullptr && !first.empty() && first.size() < out_queue::copy_limit;
    if (!with_body) {
      out.append({h.bytes.data(), h.head_size});
      return false;
    }
    if (h.body.data() != first.data() || h.body.size() != first.size()) put_body(h, first);
    out.append(h.bytes);
    return true;
  }

 private:
  [[gnu::noinline]] static void put_body(prepared_head& h, std::string_view body);

  // HTTP/1.0 and 1.1, each without a Connection field, with "keep-alive" and with "close".
  std::array<prepared_head, 6> images_;
};

}  // namespace http
