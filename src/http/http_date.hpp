// The Date field text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace http {

// Writes the IMF-fixdate text of `unix_seconds` (UTC), e.g. "Tue, 05 Nov 2024 08:49:37 GMT", into the
// 29 bytes at `out`.
void format_http_date(std::int64_t unix_seconds, char* out);
inline constexpr std::size_t http_date_size = 29;

// The Date text of `unix_seconds`, rebuilt only when the second changes: each loop's thread keeps
// its own. The view stays valid until the next call on this thread.
std::string_view http_date(std::int64_t unix_seconds);

}  // namespace http
