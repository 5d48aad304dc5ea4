// The command-line body length: every accepted form, every rejected one, the two int64 bounds, and the
// largest length the machine can hold.
#include "payload/body_length.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

namespace {

using payload::parse_body_length;

constexpr std::int64_t max64 = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t min64 = std::numeric_limits<std::int64_t>::min();

struct length_case {
  std::string text;
  std::int64_t value;
};

TEST(body_length, table) {
  const length_case cases[] = {
      // Accepted.
      {"", 0},
      {"0", 0},
      {"-0", 0},
      {"+0", 0},
      {"1024", 1024},
      {"+16", 16},
      {"016", 16},
      {"+016", 16},
      {"007", 7},
      {"-5", -5},
      {"00000000000000000000000000000012", 12},
      {"33554432", 33554432},
      {"9223372036854775807", max64},
      {"-9223372036854775808", min64},
      {"-9223372036854775807", min64 + 1},
      // Rejected silently as 0.
      {"+", 0},
      {"-", 0},
      {"--5", 0},
      {"+-5", 0},
      {"-+5", 0},
      {"abc", 0},
      {"12x", 0},
      {"x12", 0},
      {"1_000", 0},
      {"1,000", 0},
      {"0x10", 0},
      {"1e3", 0},
      {"1.5", 0},
      {" 12", 0},
      {"12 ", 0},
      {"1 2", 0},
      {"+ 5", 0},
      {" ", 0},
      {"\t7", 0},
      {std::string("1\0", 2), 0},
      {"\xd9\xa1", 0},  // a non-ASCII digit
      {"9223372036854775808x", 0},
      {"18446744073709551615x", 0},
      // Past the bounds: the nearest bound.
      {"9223372036854775808", max64},
      {"+9223372036854775808", max64},
      {"18446744073709551615", max64},
      {"18446744073709551616", max64},
      {"-9223372036854775809", min64},
      {"-18446744073709551615", min64},
      {"-18446744073709551616", min64},
      {"99999999999999999999", max64},
      {"99999999999999999999x", max64},
      {"-99999999999999999999x", min64},
      {"000000000000000000000099999999999999999999", max64},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text \"" + c.text + "\"");
    EXPECT_EQ(parse_body_length(c.text), c.value);
  }
}

// Every value round-trips through its decimal text, near both bounds and at each power of ten.
TEST(body_length, decimal_round_trip) {
  std::int64_t p = 1;
  for (int i = 0;; ++i) {
    for (std::int64_t v : {p - 1, p, p + 1, -p, -(p - 1)}) {
      EXPECT_EQ(parse_body_length(std::to_string(v)), v);
    }
    if (i == 18) break;  // 10^18 is the last power of ten below the bound
    p *= 10;
  }
  for (std::int64_t v : {max64, max64 - 1, min64, min64 + 1})
    EXPECT_EQ(parse_body_length(std::to_string(v)), v);
}

// The kernel's own figures, as /proc/meminfo reports them in KiB: the memory and swap the overcommit
// heuristic weighs one allocation against.
TEST(body_length, allocatable_is_memory_plus_swap) {
  std::ifstream meminfo("/proc/meminfo");
  ASSERT_TRUE(meminfo) << "no /proc/meminfo";
  std::uint64_t kib = 0;
  int found = 0;
  for (std::string line; std::getline(meminfo, line);) {
    std::istringstream fields(line);
    std::string name;
    std::uint64_t value = 0;
    fields >> name >> value;
    if (name == "MemTotal:" || name == "SwapTotal:") {
      kib += value;
      ++found;
    }
  }
  ASSERT_EQ(found, 2);
  EXPECT_EQ(payload::allocatable_bytes(), kib * 1024);
}

}  // namespace
