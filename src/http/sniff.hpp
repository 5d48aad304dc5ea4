// Content-type detection: labels a response body by its first bytes, using a fixed, ordered table of
// byte signatures (markup tags, magic numbers, byte-order marks, an MP4 box, plain text).
#pragma once

#include <cstddef>
#include <string_view>

namespace http {

// Only this many leading bytes of a body are ever examined; nothing after them changes the result.
inline constexpr std::size_t sniff_length = 512;

// Returns the content type of `data`, judged by its first sniff_length bytes; never empty, never fails.
// Pure and thread-safe: no state, no lock, no allocation. The view points at static storage, valid for
// the whole life of the process, and one type is always the same view (the same pointer, not only the
// same text), whichever signature gave it.
std::string_view detect_content_type(std::string_view data) noexcept;

}  // namespace http
