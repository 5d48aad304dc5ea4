// prepared_head: the image of a response head of the writer's default shape for one variant
// (protocol version, Connection field, length, content type), with the Date value of one second,
// and where the parts that tell variants apart stand. The writer makes and consults them
// (response_writer); the repeat cache gives one again with a fresh Date (repeat_cache).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "http/http_date.hpp"

namespace http {

struct prepared_head {
  std::string bytes;  // the head, and after it a fixed body's bytes when `body` is set
  std::size_t date_at = 0;
  std::int64_t date_second = -1;
  std::int64_t length = -1;
  std::size_t type_at = 0;
  std::size_t type_size = 0;
  const char* type_from = nullptr;  // where the content type's text lay when the image was made
  std::size_t head_size = 0;        // bytes of the head; a fixed body's bytes may follow it
  std::string_view body;            // the fixed body's bytes that follow the head, where they lie

  // Rewrites the Date value with `date`, the text of the second `now`.
  void set_date(std::string_view date, std::int64_t now) {
    std::memcpy(bytes.data() + date_at, date.data(), http_date_size);
    date_second = now;
  }
};

}  // namespace http
