// The request line: its method, target and protocol version, read from the line's text without its
// line end. Defined here, inline, because the head parser's in-place reader is compiled as one piece
// with it: nearly every head's request line is read without a call.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <string>
#include <string_view>

#include "http/byte_scan.hpp"
#include "http/chars.hpp"
#include "http/request.hpp"
#include "http/target.hpp"

namespace http {

namespace request_line_detail {

constexpr long max_version_number = 1000000;

// An optional sign, then one or more digits; the value must lie in 0..1000000 ("-0" is 0).
inline bool parse_version_number(std::string_view s, int& out) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  long value = 0;
  for (char c : s) {
    if (!is_digit(c)) return false;
    if (value <= max_version_number) value = value * 10 + (c - '0');  // saturates past the limit
  }
  if (value > max_version_number || (negative && value != 0)) return false;
  out = static_cast<int>(value);
  return true;
}

inline bool parse_protocol(std::string_view proto, int& major, int& minor) {
  if (proto.size() == 8) {  // nearly always "HTTP/1.1" or "HTTP/1.0": one comparison of 8 bytes each
    const std::uint64_t x = load8(proto.data());
    if (x == load8("HTTP/1.1") || x == load8("HTTP/1.0")) {
      major = 1;
      minor = proto.back() - '0';
      return true;
    }
  }
  if (!proto.starts_with("HTTP/")) return false;
  proto.remove_prefix(5);
  const std::size_t dot = proto.find('.');
  if (dot == std::string_view::npos) return false;
  return parse_version_number(proto.substr(0, dot), major) &&
         parse_version_number(proto.substr(dot + 1), minor);
}

// The first space in text[from, from + 16), or npos. The same bytes lie at `scan` too, with
// `readable` (at least text.size()) bytes from there on that may be read, which lets a text shorter
// than from + 16 be looked at in one step.
inline std::size_t space_within_16(std::string_view text, std::size_t from, const char* scan,
                                   std::size_t readable) {
#if defined(__SSE2__)
  if (from + 16 <= readable) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(scan + from));
    auto m = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, _mm_set1_epi8(' '))));
    if (text.size() < from + 16) m &= (1u << (text.size() - from)) - 1;  // only the text's bytes
    return m != 0 ? from + static_cast<std::size_t>(std::countr_zero(m)) : std::string_view::npos;
  }
#endif
  for (std::size_t i = from; i < text.size() && i < from + 16; ++i)
    if (text[i] == ' ') return i;
  return std::string_view::npos;
}

}  // namespace request_line_detail

// Sets the method, target, protocol, version and parsed target of `r` from `text`; returns false
// when the line is malformed (the record is then not to be read). The views point into `text`, and
// into `storage` for a target whose decoded path differs from it; both must outlive `r`.
// The scans read the same bytes at `scan`, with `readable` (at least text.size()) bytes from there
// on that may be read, though only the text's own count: a copy of the line just made is best not
// read by loads wider than the stores that made it, which would wait for them.
// `free_of_controls`: the caller knows that `text` holds no control byte.
inline bool parse_request_line(std::string_view text, request& r, std::string& storage, const char* scan,
                               std::size_t readable, bool free_of_controls) {
  // The method runs to the first space and is a token: as a space is no token byte, the first byte
  // that is not one must be that space.
  std::size_t sp1 = 0;
  if (text.size() >= 4 && load4(text.data()) == load4("GET ")) {
    sp1 = 3;  // three token bytes and the space: what the loop below finds for them
  } else {
    while (sp1 < text.size() && is_token_char(static_cast<unsigned char>(text[sp1]))) ++sp1;
  }
  if (sp1 == 0 || sp1 == text.size() || text[sp1] != ' ') return false;
  // The target is nearly always short: the space after it is looked for among the 16 bytes that
  // follow the method's space, and only a longer target is searched with a call.
  std::size_t sp2 = request_line_detail::space_within_16(text, sp1 + 1, scan, readable);
  if (sp2 == std::string_view::npos) sp2 = text.find(' ', std::min(text.size(), sp1 + 17));
  if (sp2 == std::string_view::npos) return false;
  // sp1 < sp2 < text.size(): the parts are made without substr's range checks.
  r.method = {text.data(), sp1};
  r.target = {text.data() + sp1 + 1, sp2 - sp1 - 1};
  r.proto = {text.data() + sp2 + 1, text.size() - sp2 - 1};
  return request_line_detail::parse_protocol(r.proto, r.major, r.minor) &&
         parse_target(r.method, r.target, r.url, storage, free_of_controls, readable - sp1 - 1,
                      scan + sp1 + 1);
}

}  // namespace http
