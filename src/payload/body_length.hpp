// The body length given on the command line: a strict base-10 signed 64-bit parse that never throws, and the
// largest length the machine can hold.
#pragma once

#include <cstdint>
#include <string_view>

namespace payload {

// The length `text` states as [+|-]digits. Empty text gives 0, and so does, silently, any other text that is
// not exactly one optional sign and one or more ASCII digits; a value outside int64 gives the nearest int64
// bound, which no body can have. When an invalid byte follows digits that already overflowed 64 unsigned
// bits, the overflow wins.
std::int64_t parse_body_length(std::string_view text);

// The most bytes one allocation can have, as the kernel's overcommit heuristic judges it: physical memory
// plus swap. A body above it can never be filled; the in-memory file that holds the body is not charged until
// its pages are touched, so without this check the fill would run on until the out-of-memory killer ends it.
// The largest value when the system does not say.
std::uint64_t allocatable_bytes();

}  // namespace payload
