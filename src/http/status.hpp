// Reason phrases of HTTP status codes, and the Date field text.
#pragma once

#include <cstdint>
#include <string_view>

namespace http {

// The reason phrase for `code`, or an empty view when the code has none.
std::string_view status_text(int code);

// Writes the IMF-fixdate text of `unix_seconds` (UTC), e.g. "Tue, 05 Nov 2024 08:49:37 GMT", into the
// 29 bytes at `out`.
void format_http_date(std::int64_t unix_seconds, char* out);
inline constexpr std::size_t http_date_size = 29;

// The Date text of `unix_seconds`, rebuilt only when the second changes: each loop's thread keeps
// its own. The view stays valid until the next call on this thread.
std::string_view http_date(std::int64_t unix_seconds);

}  // namespace http
