// The Date field text: IMF-fixdate from the epoch seconds.
#include "http/http_date.hpp"

namespace http {
namespace {

// Sunday comes first because the weekday index in format_http_date counts from it; reordering
// would shift the printed day.
constexpr char day_names[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr char month_names[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Needs v in 0..99; a larger v would make the first character something other than a digit.
void two_digits(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian), without the C library's locale or
// time-zone machinery.
void civil_from_days(std::int64_t z, int& y, int& m, int& d) {
  // Moves day 0 to 1 March of year 0, so a leap day falls at the end of the counted year.
  z += 719468;
  // Rounds down for negative z too, which keeps doe within 0..146096, one 400-year cycle.
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  auto doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0, and each five from there span 153 days. For 1970-01-01, doy is
  // 306 and mp 10, giving day 1 of month 1.
  unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they belong to the next civil one.
  y = static_cast<int>(yy + (m <= 2));
}

}  // namespace

void format_http_date(std::int64_t t, char* out) {
  // Rounds down so secs stays in 0..86399: t = -1 gives day -1 and second 86399.
  std::int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  std::int64_t secs = t - days * 86400;
  int y, m, d;
  civil_from_days(days, y, m, d);
  // Adding 11 keeps the sum positive, as days % 7 can be as low as -6; day 0 gives 4, Thu.
  int wday = static_cast<int>(((days % 7) + 11) % 7);  // 1970-01-01 was a Thursday
  char* p = out;
  for (int i = 0; i < 3; ++i) *p++ = day_names[wday][i];
  *p++ = ',';
  *p++ = ' ';
  two_digits(p, d);
  p += 2;
  *p++ = ' ';
  for (int i = 0; i < 3; ++i) *p++ = month_names[m - 1][i];
  *p++ = ' ';
  // Keeps the field four digits wide, as two_digits needs each half in 0..99.
  int yy = y % 10000;
  if (yy < 0) yy = 0;
  two_digits(p, yy / 100);
  two_digits(p + 2, yy % 100);
  p += 4;
  *p++ = ' ';
  two_digits(p, static_cast<int>(secs / 3600));
  p[2] = ':';
  two_digits(p + 3, static_cast<int>(secs / 60 % 60));
  p[5] = ':';
  two_digits(p + 6, static_cast<int>(secs % 60));
  p += 8;
  *p++ = ' ';
  *p++ = 'G';
  *p++ = 'M';
  *p++ = 'T';
}

}  // namespace http
