// Reason phrases of HTTP status codes.
#pragma once

#include <string_view>

namespace http {

// The reason phrase for `code`, or an empty view when the code has none.
std::string_view status_text(int code);

}  // namespace http
