// The Date field text, and the cache that keeps the current one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace http {

// Writes the IMF-fixdate text of `unix_seconds` (UTC), e.g. "Tue, 05 Nov 2024 08:49:37 GMT", into the
// 29 bytes at `out`.
void format_http_date(std::int64_t unix_seconds, char* out);
inline constexpr std::size_t http_date_size = 29;

// The Date text of the current second, made again only when the second changes. One per event loop
// (its loop_context holds it); used on that loop's thread only.
class date_cache {
 public:
  // The text of `unix_seconds`. The view shows it until a call with another second rewrites it.
  std::string_view text(std::int64_t unix_seconds) {
    if (unix_seconds != second_) {
      format_http_date(unix_seconds, text_);
      second_ = unix_seconds;
    }
    return {text_, http_date_size};
  }

 private:
  std::int64_t second_ = -1;
  char text_[http_date_size];
};

}  // namespace http
