// The byte scanners of the head parser: searches over bytes in memory that look at many bytes at
// once, each giving exactly the answer of its byte loop over the classes of http/chars.hpp. They
// come in two widths: narrow_scan, with what every build target has (sixteen bytes at once with
// SSE2 on x86-64, eight in a 64-bit word elsewhere), and wide_scan, with AVX2 (32 bytes at once, and
// a byte's class looked up in a table of sixteen by each half of it), compiled for that extension
// alone and used only where the processor has it (wide_scan::available). They are defined here,
// inline, so the parser's line reader is compiled as one piece with them, once per width, and
// bench/micro/byte_scan_bench.cpp can time them alone.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define HTTP_WIDE_SCAN 1
#else
#define HTTP_WIDE_SCAN 0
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

// A window of a text: the control bytes (tab, CR and LF included) of up to 64 bytes from `from` as
// the bits of a word, bit i for p[from + i]; no bit past `size`. Each scan gives it for a window
// with `from` < `size`, looking only at p[0, size).
namespace scan_detail {

inline std::uint64_t control_bits_bytewise(const char* p, std::size_t from, std::size_t size) {
  std::uint64_t bits = 0;
  for (std::size_t i = from; i < size && i < from + 64; ++i)
    bits |= std::uint64_t{is_control_byte(static_cast<unsigned char>(p[i]))} << (i - from);
  return bits;
}

// The control bytes of the eight bytes at p as the low 8 bits, bit i for p[i] (on a little-endian
// machine). Each byte is told on its own, with no carry into the next: a byte from 0x20 on (or from
// 0x80) gets its high bit from (b & 0x7f) + 0x60 or from b itself, and 0x7f alone has no bit of
// b ^ 0x7f set, which adding 0x7f to its low bits shows.
inline unsigned control_bits_8(const char* p) {
  constexpr std::uint64_t low7 = 0x7f7f7f7f7f7f7f7f, highs = 0x8080808080808080;
  const std::uint64_t x = load8(p);
  const std::uint64_t from_space = (((x & low7) + 0x6060606060606060) | x) & highs;
  const std::uint64_t t = x ^ low7;
  const std::uint64_t del = ~(((t & low7) + low7) | t) & highs;
  const std::uint64_t marks = (~from_space & highs) | del;
  // Gathers the eight high bits into one byte: each lands on its own bit of the top byte.
  return static_cast<unsigned>(((marks >> 7) * 0x0102040810204080) >> 56);
}

// A window as the words give it, for targets without wider steps.
inline std::uint64_t control_bits_words(const char* p, std::size_t from, std::size_t size) {
  if constexpr (std::endian::native != std::endian::little) return control_bits_bytewise(p, from, size);
  if (size < 8) return control_bits_bytewise(p, from, size);
  const std::size_t start = std::min(from, size - 8);  // the text's last word when the window runs past it
  std::uint64_t bits = 0;
  for (std::size_t k = 0; k < 64 && start + k < size; k += 8) {
    const std::size_t at = std::min(start + k, size - 8);
    bits |= std::uint64_t{control_bits_8(p + at)} << (at - start);
  }
  return bits >> (from - start);
}

// A class of bytes that all lie in 0x20 to 0x7f, by the two halves of a byte: bit h - 2 of
// by_low_half(in)[l] says that the byte with high half h and low half l is in the class;
// high_halves[h] holds that bit alone. A byte is in the class exactly when the two entries of its
// halves share a bit.
constexpr std::array<std::uint8_t, 16> by_low_half(bool (*in)(unsigned char)) {
  std::array<std::uint8_t, 16> t{};
  for (int h = 2; h <= 7; ++h)
    for (int l = 0; l < 16; ++l)
      if (in(static_cast<unsigned char>(h << 4 | l))) t[l] |= static_cast<std::uint8_t>(1 << (h - 2));
  return t;
}
inline constexpr auto high_halves = [] {
  std::array<std::uint8_t, 16> t{};
  for (int h = 2; h <= 7; ++h) t[h] = static_cast<std::uint8_t>(1 << (h - 2));
  return t;
}();
inline constexpr auto lo_token = by_low_half(is_token_char);
inline constexpr auto lo_host = by_low_half(is_host_field_byte);

}  // namespace scan_detail

// The scans every target has.
struct narrow_scan {
  // Whether the scans tell the end of a name at once (only the wide scan has a quick way).
  static constexpr bool names_at_once = false;
  static std::uint64_t control_window(const char* p, std::size_t from, std::size_t size);
  // `from` advanced by whole steps over bytes that are all printable ASCII (0x20 to 0x7e), as far
  // as such steps go and fit before `size`; the window there is to be looked at exactly.
  static std::size_t skip_printable(const char* p, std::size_t from, std::size_t size);
  // How many token bytes p starts with; a byte that is none must stand before p[size], which only
  // bounds the wide reads.
  static std::size_t token_run(const char* p, std::size_t size);
  // Whether each of the n bytes at p is a host-field byte; it reads no byte past them.
  static bool all_host_field_bytes(const char* p, std::size_t n);
};

#if defined(__SSE2__)
namespace scan_detail {
// The control bytes of the sixteen bytes at p: a byte is one when the unsigned minimum of it and
// 0x1f is itself, or when it is 0x7f.
inline unsigned control_marks_16(const char* p) {
  const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
  const __m128i below = _mm_set1_epi8(0x1f), del = _mm_set1_epi8(0x7f);
  return static_cast<unsigned>(
      _mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi8(_mm_min_epu8(x, below), x), _mm_cmpeq_epi8(x, del))));
}
inline std::uint64_t control_marks_64(const char* p) {
  return control_marks_16(p) | std::uint64_t{control_marks_16(p + 16)} << 16 |
         std::uint64_t{control_marks_16(p + 32)} << 32 | std::uint64_t{control_marks_16(p + 48)} << 48;
}
}  // namespace scan_detail
#endif

inline std::uint64_t narrow_scan::control_window(const char* p, std::size_t from, std::size_t size) {
#if defined(__SSE2__)
  using scan_detail::control_marks_16, scan_detail::control_marks_64;
  if (from + 64 <= size) return control_marks_64(p + from);
  // The window runs past the end: the last 64 bytes of the text, or for a shorter text the whole
  // of it in groups of sixteen, the last one ending at the end and overlapping the one before.
  if (size >= 64) return control_marks_64(p + size - 64) >> (from + 64 - size);
  if (size >= 16) {
    std::uint64_t bits = 0;
    for (std::size_t k = 0; k < size; k += 16) {
      const std::size_t at = std::min(k, size - 16);
      bits |= std::uint64_t{control_marks_16(p + at)} << at;
    }
    return bits >> from;
  }
  return scan_detail::control_bits_bytewise(p, from, size);
#else
  return scan_detail::control_bits_words(p, from, size);
#endif
}

inline std::size_t narrow_scan::skip_printable(const char* p, std::size_t from, std::size_t size) {
#if defined(__SSE2__)
  // Subtracting 0x20 turns printable ASCII into the bytes up to 0x5e: four groups of sixteen pass
  // with one test of their maximum.
  const __m128i space = _mm_set1_epi8(0x20), top = _mm_set1_epi8(0x5e);
  const auto shifted = [&](std::size_t at) {
    return _mm_sub_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + at)), space);
  };
  for (; from + 64 <= size; from += 64) {
    const __m128i most = _mm_max_epu8(_mm_max_epu8(shifted(from), shifted(from + 16)),
                                      _mm_max_epu8(shifted(from + 32), shifted(from + 48)));
    if (_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_max_epu8(most, top), top)) != 0xffff) break;
  }
#else
  (void)p;
  (void)size;
#endif
  return from;
}

inline std::size_t narrow_scan::token_run(const char* p, std::size_t size) {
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

#if HTTP_WIDE_SCAN
// The scans with AVX2 (and the bit instructions of the same processors). Call them only from code
// compiled for that extension too, and run that code only where available() says so.
struct wide_scan {
  static bool available() {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
  }
  static constexpr bool names_at_once = true;
  // The constants are built once, when a reader starts, and kept.
  [[gnu::target("avx2,bmi,bmi2")]] wide_scan()
      : below_(_mm256_set1_epi8(0x1f)),
        del_(_mm256_set1_epi8(0x7f)),
        low_half_(_mm256_set1_epi8(0x0f)),
        lo_table_(_mm256_broadcastsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(scan_detail::lo_token.data())))),
        hi_table_(_mm256_broadcastsi128_si256(
            _mm_loadu_si128(reinterpret_cast<const __m128i*>(scan_detail::high_halves.data())))) {}
  [[gnu::target("avx2,bmi,bmi2")]] std::uint64_t control_window(const char* p, std::size_t from,
                                                                std::size_t size) const {
    return window(p, from, size);
  }
  // The bytes among the 32 at p that are no token bytes.
  [[gnu::target("avx2,bmi,bmi2")]] std::uint32_t non_token_marks_at(const char* p) const {
    return marks_32<non_tokens>(p);
  }
  [[gnu::target("avx2,bmi,bmi2")]] static std::size_t skip_printable(const char* p, std::size_t from,
                                                                     std::size_t size);
  [[gnu::target("avx2,bmi,bmi2")]] static std::size_t token_run(const char* p, std::size_t size);
  [[gnu::target("avx2,bmi,bmi2")]] static bool all_host_field_bytes(const char* p, std::size_t n);

 private:
  enum kind { controls, non_tokens };
  // The bytes of 32 (or 16) at p of the kind. A control byte is one whose unsigned minimum with
  // 0x1f is itself, or 0x7f. A token byte is one whose halves' entries in lo_token and high_halves
  // share a bit; a byte from 0x80 on finds 0 in the first table, as the shuffle gives 0 for an
  // index with its high bit set.
  template <kind K>
  [[gnu::target("avx2,bmi,bmi2")]] std::uint32_t marks_32(const char* p) const {
    const __m256i x = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
    if constexpr (K == controls) {
      return static_cast<std::uint32_t>(_mm256_movemask_epi8(
          _mm256_or_si256(_mm256_cmpeq_epi8(_mm256_min_epu8(x, below_), x), _mm256_cmpeq_epi8(x, del_))));
    } else {
      const __m256i lo = _mm256_shuffle_epi8(lo_table_, x);
      const __m256i hi = _mm256_shuffle_epi8(hi_table_, _mm256_and_si256(_mm256_srli_epi16(x, 4), low_half_));
      return static_cast<std::uint32_t>(
          _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_and_si256(lo, hi), _mm256_setzero_si256())));
    }
  }
  // The bytes of x outside the class whose low halves' entries are `lo_class` (see by_low_half).
  [[gnu::target("avx2,bmi,bmi2")]] static std::uint32_t outside_16(
      __m128i x, const std::array<std::uint8_t, 16>& lo_class) {
    const __m128i lo =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(lo_class.data())), x);
    const __m128i hi =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(scan_detail::high_halves.data())),
                         _mm_and_si128(_mm_srli_epi16(x, 4), _mm_set1_epi8(0x0f)));
    return static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(_mm_and_si128(lo, hi), _mm_setzero_si128())));
  }
  template <kind K>
  [[gnu::target("avx2,bmi,bmi2")]] static std::uint32_t marks_16(const char* p) {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    if constexpr (K == controls) {
      return static_cast<std::uint32_t>(_mm_movemask_epi8(_mm_or_si128(
          _mm_cmpeq_epi8(_mm_min_epu8(x, _mm_set1_epi8(0x1f)), x), _mm_cmpeq_epi8(x, _mm_set1_epi8(0x7f)))));
    } else {
      return outside_16(x, scan_detail::lo_token);
    }
  }
  [[gnu::target("avx2,bmi,bmi2")]] std::uint64_t window(const char* p, std::size_t from,
                                                        std::size_t size) const {
    if (from + 64 <= size)
      return marks_32<controls>(p + from) | std::uint64_t{marks_32<controls>(p + from + 32)} << 32;
    // The window runs past the end: the last 64 bytes of the text, or for a shorter text the whole
    // of it in two groups that overlap, the second ending at the end.
    if (size >= 64)
      return (marks_32<controls>(p + size - 64) | std::uint64_t{marks_32<controls>(p + size - 32)} << 32) >>
             (from + 64 - size);
    if (size >= 32)
      return (marks_32<controls>(p) | std::uint64_t{marks_32<controls>(p + size - 32)} << (size - 32)) >>
             from;
    if (size >= 16)
      return (marks_16<controls>(p) | std::uint64_t{marks_16<controls>(p + size - 16)} << (size - 16)) >>
             from;
    return scan_detail::control_bits_bytewise(p, from, size);
  }

  __m256i below_, del_, low_half_, lo_table_, hi_table_;
};

[[gnu::target("avx2,bmi,bmi2")]] inline std::size_t wide_scan::skip_printable(const char* p, std::size_t from,
                                                                              std::size_t size) {
  // As narrow_scan's, 128 bytes a step.
  const __m256i space = _mm256_set1_epi8(0x20), top = _mm256_set1_epi8(0x5e);
  for (; from + 128 <= size; from += 128) {
    const __m256i* const at = reinterpret_cast<const __m256i*>(p + from);
    const __m256i most = _mm256_max_epu8(_mm256_max_epu8(_mm256_sub_epi8(_mm256_loadu_si256(at), space),
                                                         _mm256_sub_epi8(_mm256_loadu_si256(at + 1), space)),
                                         _mm256_max_epu8(_mm256_sub_epi8(_mm256_loadu_si256(at + 2), space),
                                                         _mm256_sub_epi8(_mm256_loadu_si256(at + 3), space)));
    if (static_cast<std::uint32_t>(
            _mm256_movemask_epi8(_mm256_cmpeq_epi8(_mm256_max_epu8(most, top), top))) != 0xffffffffu)
      break;
  }
  return from;
}

[[gnu::target("avx2,bmi,bmi2")]] inline std::size_t wide_scan::token_run(const char* p, std::size_t size) {
  const wide_scan scan;
  std::size_t i = 0;
  for (; i + 32 <= size; i += 32)
    if (const std::uint32_t m = scan.marks_32<non_tokens>(p + i); m != 0)
      return i + static_cast<std::size_t>(std::countr_zero(m));
  if (i + 16 <= size) {
    if (const std::uint32_t m = marks_16<non_tokens>(p + i); m != 0)
      return i + static_cast<std::size_t>(std::countr_zero(m));
    i += 16;
  }
  while (is_token_char(static_cast<unsigned char>(p[i]))) ++i;
  return i;
}

// As the narrow scan's (below), with groups of sixteen told exactly by the tables.
[[gnu::target("avx2,bmi,bmi2")]] inline bool wide_scan::all_host_field_bytes(const char* p, std::size_t n) {
  using scan_detail::lo_host;
  if (n >= 16) {
    for (std::size_t i = 0; i + 16 < n; i += 16)
      if (outside_16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i)), lo_host) != 0) return false;
    return outside_16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16)), lo_host) == 0;
  }
  if (n >= 8)
    return outside_16(_mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(p)),
                                         _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + n - 8))),
                      lo_host) == 0;
  if (n >= 4)
    return outside_16(
               _mm_set1_epi64x(static_cast<long long>(load4(p) | std::uint64_t{load4(p + n - 4)} << 32)),
               lo_host) == 0;
  for (std::size_t i = 0; i < n; ++i)
    if (!is_host_field_byte(static_cast<unsigned char>(p[i]))) return false;
  return true;
}
#endif

// The lines of one text, for positions that only move forward: where each line's first control
// byte is (its end, in a line that holds no other), and where a name at its start ends. The control
// bytes of a window of 64 bytes are found together and kept, so the lines of a head that lie in one
// window cost one scan between them, and a line longer than a window is crossed window by window,
// whole steps of printable ASCII with a quicker test.
template <class Scan>
class line_cursor {
 public:
  static constexpr std::size_t npos = std::string_view::npos;

  // `from` < `size`: the first window starts there.
  line_cursor(const char* p, std::size_t size, std::size_t from) : p_(p), size_(size) { load(from); }

  // The offset of the first control byte in p[at, size), or `size`; `at` is at least the position
  // of the last call (or of the construction).
  std::size_t first_control(std::size_t at) {
    std::size_t off = at - base_;
    if (off >= 64) {  // past the window
      if (at >= size_) return size_;
      load(at);
      off = 0;
    }
    if (const std::uint64_t c = controls_ >> off; c != 0)
      return at + static_cast<std::size_t>(std::countr_zero(c));
    return cross();
  }

  // The offset of the first byte from `at` on that is no token byte, where the scans tell it at
  // once (among the 32 bytes from `at`, which nearly every name ends in), else npos.
  std::size_t name_end(std::size_t at) const {
    if constexpr (Scan::names_at_once) {
      if (at + 32 <= size_) {
        if (const std::uint32_t n = scan_.non_token_marks_at(p_ + at); n != 0)
          return at + static_cast<std::size_t>(std::countr_zero(n));
      }
    }
    return npos;
  }

 private:
  void load(std::size_t at) {
    base_ = at;
    controls_ = scan_.control_window(p_, at, size_);
  }

  // The first control byte past the window, for a line that runs on: the window moves to the
  // one that holds it.
  std::size_t cross() {
    std::size_t next = base_ + 64;
    for (;;) {
      if (next >= size_) {  // a window past the end, which holds no marks
        base_ = next;
        controls_ = 0;
        return size_;
      }
      if (const std::uint64_t c = scan_.control_window(p_, next, size_); c != 0) {
        base_ = next;
        controls_ = c;
        return next + static_cast<std::size_t>(std::countr_zero(c));
      }
      next = Scan::skip_printable(p_, next + 64, size_);
    }
  }

  Scan scan_;
  const char* p_;
  std::size_t size_;
  std::size_t base_ = 0;        // where the window starts
  std::uint64_t controls_ = 0;  // its control bytes, bit i for p_[base_ + i]
};

// The offset of the first control byte (tab, CR and LF included) in p[from, size), or `size`.
inline std::size_t first_control_byte(const char* p, std::size_t from, std::size_t size) {
  if (from >= size) return size;
  return line_cursor<narrow_scan>(p, size, from).first_control(from);
}

// How many token bytes p starts with; a byte that is none must stand before p[size], which only
// bounds the sixteen-byte reads.
inline std::size_t token_run(const char* p, std::size_t size) { return narrow_scan::token_run(p, size); }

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

inline bool narrow_scan::all_host_field_bytes(const char* p, std::size_t n) {
  return http::all_host_field_bytes(p, n);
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
