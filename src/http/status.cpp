// The status table and the per-thread Date cache.
#include "http/status.hpp"

#include <array>
#include <utility>

namespace http {
namespace {

// Turns status codes into reason phrases and Unix seconds into the fixed-width GMT date text of
// HTTP. Phrases come from a constant table reached through an index computed at compile time, so a
// lookup does no searching. Dates are worked out by integer arithmetic alone: seconds are split
// into days and time of day, and the days then become year, month and day. The last date text is
// kept per thread, so repeated calls within one second reuse it without a lock.
struct status_entry {
  int code;
  std::string_view text;
};

constexpr status_entry status_table[] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Request Entity Too Large"},
    {414, "Request URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Requested Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Entity"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};
static_assert(std::size(status_table) == 62);

// Direct index over 100..599 built at compile time, so a lookup is one load.
constexpr auto status_index = [] {
  // Zero means no phrase, which is why positions are stored plus one; as bytes they allow at most
  // 255 table rows.
  std::array<std::uint8_t, 500> idx{};
  for (std::size_t i = 0; i < std::size(status_table); ++i)
    idx[status_table[i].code - 100] = static_cast<std::uint8_t>(i + 1);
  return idx;
}();

constexpr char day_names[7][4] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr char month_names[12][4] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                     "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Needs v in 0..99, since a larger value would give a non-digit character; 7 becomes "07", with no
// terminator.
void two_digits(char* p, int v) {
  p[0] = static_cast<char>('0' + v / 10);
  p[1] = static_cast<char>('0' + v % 10);
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian), without the C library's locale or
// time-zone machinery.
void civil_from_days(std::int64_t z, int& y, int& m, int& d) {
  // Moves day 0 to 0000-03-01. With years starting in March the leap day comes last, so month
  // lengths follow one formula.
  z += 719468;
  // An era is 400 years, or 146097 days; negative days are adjusted to round down, keeping doe in
  // 0..146096.
  std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  auto doe = static_cast<unsigned>(z - era * 146097);
  unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t yy = static_cast<std::int64_t>(yoe) + era * 400;
  unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  unsigned mp = (5 * doy + 2) / 153;
  d = static_cast<int>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<int>(mp < 10 ? mp + 3 : mp - 9);
  // January and February close the March-based year, so they belong to the next civil year: day 0
  // gives yy 1969, m 1, hence 1970.
  y = static_cast<int>(yy + (m <= 2));
}

struct date_cache {
  std::int64_t second = -1;
  char text[http_date_size];
};
thread_local date_cache cache;

}  // namespace

std::string_view status_text(int code) {
  if (code < 100 || code >= 600) return {};
  auto i = status_index[code - 100];
  // For 404 the index holds 27, so row 26 gives "Not Found".
  return i ? status_table[i - 1].text : std::string_view{};
}

void format_http_date(std::int64_t t, char* out) {
  // Rounds down for times before 1970, so secs stays in 0..86399: t = -1 gives day -1 and
  // 23:59:59.
  std::int64_t days = t >= 0 ? t / 86400 : (t - 86399) / 86400;
  std::int64_t secs = t - days * 86400;
  int y, m, d;
  civil_from_days(days, y, m, d);
  // Adding 11 keeps the sum positive for negative days: day -1 gives 10 % 7 = 3, "Wed".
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
  // Keeps the year to four digits, so the text stays exactly 29 bytes.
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

std::string_view http_date(std::int64_t unix_seconds) {
  if (unix_seconds != cache.second) {
    format_http_date(unix_seconds, cache.text);
    cache.second = unix_seconds;
  }
  // The length is passed explicitly because the text has no terminator.
  return {cache.text, http_date_size};
}

}  // namespace http
