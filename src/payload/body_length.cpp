// The digit loop that tells an invalid text (0) from one out of range (a bound), and the memory the kernel
// would grant one allocation (sysinfo: RAM plus swap).
#include "payload/body_length.hpp"

#include <sys/sysinfo.h>

#include <limits>

namespace payload {

namespace {

constexpr std::uint64_t u64_max = std::numeric_limits<std::uint64_t>::max();
// The magnitude of the most negative int64; one more than the largest positive one.
constexpr std::uint64_t negative_limit = std::uint64_t{1} << 63;

std::int64_t bound(bool negative) {
  return negative ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
}

}  // namespace

std::int64_t parse_body_length(std::string_view text) {
  if (text.empty()) return 0;
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return 0;

  // Bytes are taken left to right and the first decisive event ends the reading, so a 64-bit overflow seen
  // before a stray byte gives the bound rather than 0.
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (magnitude > (u64_max - digit) / 10) return bound(negative);
    magnitude = magnitude * 10 + digit;
  }

  if (negative) {
    if (magnitude > negative_limit) return bound(true);
    // Negate in unsigned arithmetic so that 2^63 maps onto the most negative value without overflow.
    return static_cast<std::int64_t>(~magnitude + 1);
  }
  if (magnitude >= negative_limit) return bound(false);
  return static_cast<std::int64_t>(magnitude);
}

std::uint64_t allocatable_bytes() {
  struct sysinfo info {};
  if (sysinfo(&info) != 0) return u64_max;
  // The same sum the kernel compares one allocation with when it guesses whether to overcommit.
  return (static_cast<std::uint64_t>(info.totalram) + info.totalswap) * info.mem_unit;
}

}  // namespace payload
