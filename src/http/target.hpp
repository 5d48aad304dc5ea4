// The request target: its syntax rules and the parts the server reads (authority host, decoded path, raw
// query).
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <string>
#include <string_view>

#include "http/chars.hpp"
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace http {

struct parsed_target {
  std::string_view host;       // host[:port] of the authority (userinfo removed); empty when none
  std::string_view path;       // percent-decoded path; "*" for the asterisk target; may be empty
  std::string_view raw_query;  // text after the first '?', not decoded; empty when none or nothing follows
};

// Parses `raw`, the request target exactly as it stood in the request line, for the method `method`.
// Returns false when the target breaks the request-target rules (the request is then malformed).
// On success the views in `out` point into `raw` or into `storage` (which receives the decoded path
// when decoding changed it); both must outlive `out`.
// A CONNECT whose target does not start with '/' is read as an authority.
// `free_of_controls`: the caller knows that `raw` holds no control byte, so none is looked for; the
// same bytes then lie at `scan` too (it may be raw.data()), with `readable` (at least raw.size())
// bytes from there on that may be read, though only the target's own count.
inline bool parse_target(std::string_view method, std::string_view raw, parsed_target& out,
                         std::string& storage, bool free_of_controls = false, std::size_t readable = 0,
                         const char* scan = nullptr);

namespace target_detail {
// Bytes of a path that the rules let through as they are: no control byte, no '%' (which starts an
// escape) and no '?' (which starts the query).
inline constexpr auto plain_path_table = [] {
  std::array<bool, 256> t{};
  for (int c = 0; c < 256; ++c)
    t[c] = !is_control_byte(static_cast<unsigned char>(c)) && c != '%' && c != '?';
  return t;
}();
// parse_target for every target but the plain path.
bool parse_other_target(std::string_view method, std::string_view raw, parsed_target& out,
                        std::string& storage);

// The length of the plain path that `raw` (no control byte in it, starting with '/') starts with;
// its bytes lie at `scan` too, with `readable` bytes from there on that may be read.
inline std::size_t plain_path_length(std::string_view raw, const char* scan, std::size_t readable) {
  std::size_t i = 1;
#if defined(__SSE2__)
  // A longer one sixteen bytes at once: the path runs to the first '?' or '%' (or the end).
  if (raw.size() >= 8 && readable >= 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(scan));
    const auto m = static_cast<unsigned>(_mm_movemask_epi8(
        _mm_or_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('?')), _mm_cmpeq_epi8(x, _mm_set1_epi8('%')))));
    i = static_cast<std::size_t>(std::countr_zero(m | 1u << 16));
    if (i < 16 || raw.size() <= 16) return std::min(i, raw.size());
  }
#else
  (void)scan;
  (void)readable;
#endif
  while (i < raw.size() && plain_path_table[static_cast<unsigned char>(raw[i])]) ++i;
  return i;
}
}  // namespace target_detail

// The usual target, a path of plain bytes with or without a query, is its own path and query: no
// authority, nothing to decode, and a query is only held free of control bytes (a CONNECT to a path
// reads it the same way). It is told here, inline, so that the request line of nearly every request
// makes no call for its target.
inline bool parse_target(std::string_view method, std::string_view raw, parsed_target& out,
                         std::string& storage, bool free_of_controls, std::size_t readable,
                         const char* scan) {
  if (!raw.empty() && raw[0] == '/') {
    std::size_t i;
    if (free_of_controls) {
      i = target_detail::plain_path_length(raw, scan, readable);
    } else {
      i = 1;
      while (i < raw.size() && target_detail::plain_path_table[static_cast<unsigned char>(raw[i])]) ++i;
    }
    // The path is plain when it runs to the end or to a '?' (a query that holds no control byte).
    // `storage` is left as it is: nothing points into it.
    if (i == raw.size() || (raw[i] == '?' && (free_of_controls || !has_control_byte(raw.substr(i + 1))))) {
      out.host = {};
      out.path = {raw.data(), i};
      out.raw_query =
          i < raw.size() ? std::string_view(raw.data() + i + 1, raw.size() - i - 1) : std::string_view();
      return true;
    }
  }
  return target_detail::parse_other_target(method, raw, out, storage);
}

// True when `authority` (the text between "//" and the next '/', or a CONNECT target) is well formed:
// userinfo, host and port, and host bytes with their escapes.
bool valid_authority(std::string_view authority);

}  // namespace http
