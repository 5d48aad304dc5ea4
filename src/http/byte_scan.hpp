// The byte scanners of the head parser: searches over bytes in memory that look at sixteen bytes at
// once with SSE2 where the target has it, at eight in a 64-bit word on little-endian machines, and
// finish byte by byte; each gives exactly the answer of its byte loop over the classes of
// http/chars.hpp. They are defined here, inline, so the parser's line reader is compiled as one
// piece with them, and bench/byte_scan_bench.cpp can time them alone.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "http/chars.hpp"

namespace http {

// The eight bytes at p as one word, in the machine's byte order; p needs no alignment.
inline std::uint64_t load8(const char* p) {
  std::uint64_t x;
  std::memcpy(&x, p, 8);
  return x;
}

// The four bytes at p as one word, in the machine's byte order; p needs no alignment.
inline std::uint32_t load4(const char* p) {
  std::uint32_t x;
  std::memcpy(&x, p, 4);
  return x;
}

namespace scan_detail {

// The high bit of each byte of the result is set where `x` holds a byte below 0x20 or 0x7f. Bytes at
// or above 0x80 are never marked; a borrow can mark bytes above (after) a marked one, but never one
// before the first, so the lowest mark is exact.
inline std::uint64_t control_marks(std::uint64_t x) {
  constexpr std::uint64_t ones = 0x0101010101010101, highs = 0x8080808080808080;
  const std::uint64_t del = x ^ (ones * 0x7f);
  return (((x - ones * 0x20) & ~x) | ((del - ones) & ~del)) & highs;
}

inline bool has_forbidden_control_bytewise(std::string_view value) {
  for (const char c : value)
    if (c != '\t' && is_control_byte(static_cast<unsigned char>(c))) return true;
  return false;
}

}  // namespace scan_detail

// The offset of the first control byte (tab, CR and LF included) in p[from, size), or `size`.
inline std::size_t first_control_byte(const char* p, std::size_t from, std::size_t size) {
  std::size_t i = from;
#if defined(__SSE2__)
  // A byte is a control byte when the unsigned minimum of it and 0x1f is itself, or when it is 0x7f.
  const __m128i below = _mm_set1_epi8(0x1f), del = _mm_set1_epi8(0x7f);
  const auto marks = [&](std::size_t at) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at));
    return static_cast<unsigned>(
        _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(x, below), x), _mm_cmpeq_epi8(x, del))));
  };
  // Most lines end within their first 64 bytes. Past them a long value (a cookie, a user agent) is
  // looked at 64 bytes a step: four groups that hold only printable ASCII (0x20 to 0x7e, which
  // subtracting 0x20 turns into the bytes up to 0x5e) pass with one test of their maximum, and only
  // a step with another byte in it (a control byte, or one from 0x7f on) is looked at exactly.
  if (i + 64 <= size) {
    for (const std::size_t first_64 = i + 64; i < first_64; i += 16)
      if (const unsigned m = marks(i); m != 0) return i + static_cast<std::size_t>(std::countr_zero(m));
    const __m128i space = _mm_set1_epi8(0x20), top = _mm_set1_epi8(0x5e);
    const auto shifted = [&](std::size_t at) {
      return _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)), space);
    };
    for (; i + 64 <= size; i += 64) {
      const __m128i most = _mm_max_epu8(_mm_max_epu8(shifted(i), shifted(i + 16)),
                                        _mm_max_epu8(shifted(i + 32), shifted(i + 48)));
      if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(most, top), top)) == 0xffff) continue;
      for (std::size_t at = i; at < i + 64; at += 16)
        if (const unsigned m = marks(at); m != 0) return at + static_cast<std::size_t>(std::countr_zero(m));
    }
  }
  for (; i + 16 <= size; i += 16)
    if (const unsigned m = marks(i); m != 0) return i + static_cast<std::size_t>(std::countr_zero(m));
#endif
  if constexpr (std::endian::native == std::endian::little) {
    for (; i + 8 <= size; i += 8)
      if (const std::uint64_t m = scan_detail::control_marks(load8(p + i)); m != 0)
        return i + static_cast<std::size_t>(std::countr_zero(m)) / 8;
  }
  while (i < size && !is_control_byte(static_cast<unsigned char>(p[i]))) ++i;
  return i;
}

// How many token bytes p starts with; a byte that is none must stand before p[size], which only
// bounds the sixteen-byte reads.
inline std::size_t token_run(const char* p, std::size_t size) {
  std::size_t i = 0;
#if defined(__SSE2__)
  // Sixteen bytes at a time over the letters, digits and '-' that nearly every name is made of; the
  // table takes over at the first other byte (the colon, most often).
  const __m128i fold = _mm_set1_epi8(0x20), dash = _mm_set1_epi8('-');
  const __m128i before_a = _mm_set1_epi8('a' - 1), after_z = _mm_set1_epi8('z' + 1);
  const __m128i before_0 = _mm_set1_epi8('0' - 1), after_9 = _mm_set1_epi8('9' + 1);
  for (; i + 16 <= size; i += 16) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i folded = _mm_or_si128(x, fold);  // bytes from 0x80 on stay negative: no letter
    const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(folded, before_a), _mm_cmplt_epi8(folded, after_z));
    const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(x, before_0), _mm_cmplt_epi8(x, after_9));
    const __m128i simple = _mm_or_si128(_mm_or_si128(letter, digit), _mm_cmpeq_epi8(x, dash));
    const auto run = static_cast<unsigned>(std::countr_one(static_cast<unsigned>(_mm_movemask_epi8(simple))));
    if (run < 16) {
      i += run;
      break;
    }
  }
#endif
  while (is_token_char(static_cast<unsigned char>(p[i]))) ++i;
  return i;
}

// Whether `value` holds a control byte other than the tab.
inline bool has_forbidden_control(std::string_view value) {
  // A word without a mark holds no control byte; one that has a mark (a tab, most often) is looked
  // at byte by byte.
  while (value.size() >= 8) {
    if (scan_detail::control_marks(load8(value.data())) != 0 &&
        scan_detail::has_forbidden_control_bytewise(value.substr(0, 8)))
      return true;
    value.remove_prefix(8);
  }
  return scan_detail::has_forbidden_control_bytewise(value);
}

namespace scan_detail {

inline bool all_host_field_bytes_bytewise(const char* p, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i)
    if (!is_host_field_byte(static_cast<unsigned char>(p[i]))) return false;
  return true;
}

#if defined(__SSE2__)
// Whether all sixteen bytes of x are letters, digits or one of $ % & ' ( ) * + , - . : ; (the
// host-field bytes that nearly every host name and port is made of). The signed compares leave
// the bytes from 0x80 on outside every range.
inline bool common_host_bytes(__m128i x) {
  const __m128i folded = _mm_or_si128(x, _mm_set1_epi8(0x20));  // only letters land on a..z
  const __m128i letter = _mm_and_si128(_mm_cmpgt_epi8(folded, _mm_set1_epi8('a' - 1)),
                                       _mm_cmplt_epi8(folded, _mm_set1_epi8('z' + 1)));
  // 0x24 to 0x3b is "$%&'()*+,-./0123456789:;", all of them host-field bytes but '/'.
  const __m128i span =
      _mm_and_si128(_mm_cmpgt_epi8(x, _mm_set1_epi8(0x23)), _mm_cmplt_epi8(x, _mm_set1_epi8(0x3c)));
  const __m128i common = _mm_or_si128(letter, _mm_andnot_si128(_mm_cmpeq_epi8(x, _mm_set1_epi8('/')), span));
  return _mm_movemask_epi8(common) == 0xffff;
}
#endif

}  // namespace scan_detail

// Whether each of the n bytes at p is a host-field byte (http/chars.hpp); it reads no byte past
// them. Sixteen bytes are looked at together, the last group overlapping the one before it (or
// built of two overlapping halves for a short text); a group with any other byte in it sends the
// whole text to the byte loop, which gives the answer.
inline bool all_host_field_bytes(const char* p, std::size_t n) {
#if defined(__SSE2__)
  if (n >= 16) {
    for (std::size_t i = 0; i + 16 < n; i += 16)
      if (!scan_detail::common_host_bytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i))))
        return scan_detail::all_host_field_bytes_bytewise(p, n);
    if (scan_detail::common_host_bytes(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16))))
      return true;
  } else if (n >= 8) {
    const __m128i x = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + n - 8)));
    if (scan_detail::common_host_bytes(x)) return true;
  } else if (n >= 4) {
    const auto halves = static_cast<long long>(load4(p) | std::uint64_t{load4(p + n - 4)} << 32);
    const __m128i x = _mm_set1_epi64x(halves);
    if (scan_detail::common_host_bytes(x)) return true;
  }
#endif
  return scan_detail::all_host_field_bytes_bytewise(p, n);
}

// Copies n bytes from src to dst (which do not overlap) with a few fixed-size moves for the short
// texts a head is made of, overlapping where n is not a step; only a longer one calls memcpy.
inline void copy_short(char* dst, const char* src, std::size_t n) {
  if (n >= 16 && n <= 32) {
    std::memcpy(dst, src, 16);
    std::memcpy(dst + n - 16, src + n - 16, 16);
  } else if (n >= 8 && n < 16) {
    const std::uint64_t head = load8(src), tail = load8(src + n - 8);
    std::memcpy(dst, &head, 8);
    std::memcpy(dst + n - 8, &tail, 8);
  } else if (n >= 4 && n < 8) {
    const std::uint32_t head = load4(src), tail = load4(src + n - 4);
    std::memcpy(dst, &head, 4);
    std::memcpy(dst + n - 4, &tail, 4);
  } else if (n < 4) {
    for (std::size_t i = 0; i < n; ++i) dst[i] = src[i];
  } else {
    std::memcpy(dst, src, n);
  }
}

// Whether the lower.size() token bytes at `name` spell `lower` (lower case, 4 bytes or more) in any
// case; it reads no byte past them.
inline bool token_name_is(const char* name, std::string_view lower) {
  // Setting bit 5 of every byte folds each upper-case letter onto its lower case; among the token
  // bytes nothing else lands on a lower-case letter or on '-' that way.
  const std::size_t n = lower.size();
  const char* const l = lower.data();
  if (n >= 8) {
    constexpr std::uint64_t fold = 0x2020202020202020;
    for (std::size_t i = 0; i + 8 < n; i += 8)
      if ((load8(name + i) | fold) != load8(l + i)) return false;
    return (load8(name + n - 8) | fold) == load8(l + n - 8);  // the last 8, overlapping
  }
  constexpr std::uint32_t fold = 0x20202020;
  return (load4(name) | fold) == load4(l) && (load4(name + n - 4) | fold) == load4(l + n - 4);
}

}  // namespace http
