// Tests of the Date text: IMF-fixdate for known seconds (leap days, the ends of days and of the
// epoch's first day, the largest four-digit year), and the per-loop cache following the clock in
// both directions.
#include "http/http_date.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>

namespace {

std::string formatted(std::int64_t t) {
  char text[http::http_date_size];
  http::format_http_date(t, text);
  return std::string(text, sizeof text);
}

struct known_date {
  std::int64_t seconds;
  const char* text;
};

const known_date known_dates[] = {
    {0, "Thu, 01 Jan 1970 00:00:00 GMT"},          {86399, "Thu, 01 Jan 1970 23:59:59 GMT"},
    {-1, "Wed, 31 Dec 1969 23:59:59 GMT"},         {951782400, "Tue, 29 Feb 2000 00:00:00 GMT"},
    {1709168461, "Thu, 29 Feb 2024 01:01:01 GMT"}, {1766275200, "Sun, 21 Dec 2025 00:00:00 GMT"},
    {4102444799, "Thu, 31 Dec 2099 23:59:59 GMT"}, {253402300799, "Fri, 31 Dec 9999 23:59:59 GMT"},
};

TEST(http_date, known_seconds_format_as_imf_fixdate) {
  for (const known_date& d : known_dates) EXPECT_EQ(formatted(d.seconds), d.text) << d.seconds;
}

// A loop's clock may be set back as well as run on: the text is always that of the second asked for.
TEST(date_cache, follows_the_second_asked_for) {
  http::date_cache cache;
  const std::int64_t start = 1766275199;
  for (const std::int64_t t : {start, start, start + 1, start + 1, start, start + 86400, std::int64_t{0}}) {
    EXPECT_EQ(std::string(cache.text(t)), formatted(t)) << t;
  }
}

}  // namespace
