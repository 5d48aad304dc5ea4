// Tests of the head parser's byte scanners: a table per scanner around the 8-, 16- and 32-byte
// steps of its word-at-a-time loops (a match in the first and the last byte, runs one short of and
// one past a step), then every byte value at every position of short inputs against a plain byte
// loop, and the line cursor walked over texts of every kind of byte. The line end and the name
// scans run in both widths where the processor has the wide one. Every input lies in a heap block
// of exactly its size, so a read past it fails under AddressSanitizer.
#include "http/byte_scan.hpp"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "exact_copy.hpp"

namespace {

using namespace std::string_literals;

// The answers of the byte loops the scanners stand in for.
std::size_t first_control_bytewise(std::string_view s, std::size_t from) {
  for (std::size_t i = from; i < s.size(); ++i)
    if (http::is_control_byte(static_cast<unsigned char>(s[i]))) return i;
  return s.size();
}
std::size_t token_run_bytewise(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size() && http::is_token_char(static_cast<unsigned char>(s[i]))) ++i;
  return i;
}
bool forbidden_control_bytewise(std::string_view s) {
  for (char c : s)
    if (c != '\t' && http::is_control_byte(static_cast<unsigned char>(c))) return true;
  return false;
}

std::string a(std::size_t n) { return std::string(n, 'a'); }

// The scans of one width, through the line cursor as the parser uses them.
struct scan_width {
  const char* name;
  std::size_t (*first_control)(const char* p, std::size_t from, std::size_t size);
  std::size_t (*token_run)(const char* p, std::size_t size);
  bool (*all_host_field_bytes)(const char* p, std::size_t n);
};

template <class Scan>
std::size_t first_control_with(const char* p, std::size_t from, std::size_t size) {
  if (from >= size) return size;
  return http::line_cursor<Scan>(p, size, from).first_control(from);
}

#if HTTP_WIDE_SCAN
[[gnu::target("avx2,bmi,bmi2")]] std::size_t wide_first_control(const char* p, std::size_t from,
                                                                std::size_t size) {
  return first_control_with<http::wide_scan>(p, from, size);
}
[[gnu::target("avx2,bmi,bmi2")]] std::size_t wide_token_run(const char* p, std::size_t size) {
  return http::wide_scan::token_run(p, size);
}
[[gnu::target("avx2,bmi,bmi2")]] bool wide_all_host_field_bytes(const char* p, std::size_t n) {
  return http::wide_scan::all_host_field_bytes(p, n);
}
#endif

// Both widths where the processor has the wide one, else the narrow one alone.
std::vector<scan_width> widths() {
  std::vector<scan_width> all = {{"narrow", first_control_with<http::narrow_scan>,
                                  http::narrow_scan::token_run, http::narrow_scan::all_host_field_bytes}};
#if HTTP_WIDE_SCAN
  if (http::wide_scan::available())
    all.push_back({"wide", wide_first_control, wide_token_run, wide_all_host_field_bytes});
#endif
  return all;
}

struct first_control_row {
  const char* name;
  std::string input;
  std::size_t from;
  std::size_t want;
};

TEST(byte_scan, first_control_byte_table) {
  const first_control_row rows[] = {
      {"empty", "", 0, 0},
      {"from the end", "ab\n", 3, 3},
      {"none in 7", a(7), 0, 7},
      {"none in 8", a(8), 0, 8},
      {"none in 9", a(9), 0, 9},
      {"none in 15", a(15), 0, 15},
      {"none in 16", a(16), 0, 16},
      {"none in 17", a(17), 0, 17},
      {"none in 33", a(33), 0, 33},
      {"LF first", '\n' + a(20), 0, 0},
      {"LF last of 8", a(7) + "\n", 0, 7},
      {"LF last of 9", a(8) + "\n", 0, 8},
      {"LF last of 16", a(15) + "\n", 0, 15},
      {"LF last of 17", a(16) + "\n", 0, 16},
      {"LF last of 24", a(23) + "\n", 0, 23},
      {"LF last of 32", a(31) + "\n", 0, 31},
      {"LF last of 33", a(32) + "\n", 0, 32},
      {"CR before LF", a(18) + "\r\n", 0, 18},
      {"tab is one", a(10) + "\t" + a(10), 0, 10},
      {"NUL is one", a(3) + "\0"s + a(20), 0, 3},
      {"0x1f is one", a(17) + "\x1f", 0, 17},
      {"DEL is one", a(12) + "\x7f" + a(12), 0, 12},
      {"DEL last of 16", a(15) + "\x7f", 0, 15},
      {"space, 0x80 and 0xff are none", "  \x80\xff\x80\xff  \x80\xff\x80\xff  \x80\xff\x80\xff  \x80\xff\n",
       0, 22},
      {"the first of two in one word", a(2) + "\r" + a(2) + "\n" + a(2), 0, 2},
      {"the first of two in 16", a(9) + "\x01\x02" + a(9), 0, 9},
      {"from past one", '\n' + a(20) + "\r", 1, 21},
      {"from in the middle of a word", a(5) + "\n" + a(12) + "\n", 6, 18},
      {"from with 16 to go and the last byte a match", '\n' + a(15) + "\n", 1, 16},
  };
  for (const first_control_row& r : rows) {
    SCOPED_TRACE(r.name);
    const exact_copy in(r.input);
    EXPECT_EQ(http::first_control_byte(in.data(), r.from, in.size()), r.want);
    for (const scan_width& w : widths())
      EXPECT_EQ(w.first_control(in.data(), r.from, in.size()), r.want) << w.name;
  }
}

struct token_run_row {
  const char* name;
  std::string input;  // holds a byte that is no token byte
  std::size_t want;
};

TEST(byte_scan, token_run_table) {
  const std::string all_token_bytes =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789!#$%&'*+-.^_`|~";
  const token_run_row rows[] = {
      {"colon first", ":", 0},
      {"Host", "Host: a", 4},
      {"colon last of 8", a(7) + ":", 7},
      {"colon last of 9", a(8) + ":", 8},
      {"colon last of 16", a(15) + ":", 15},
      {"colon last of 17", a(16) + ":", 16},
      {"colon last of 32", a(31) + ":", 31},
      {"colon last of 33", a(32) + ":", 32},
      {"letters, digits and dashes", "Content-Length-09AZaz-x:", 23},
      {"a token byte the wide step leaves to the table", "X-Y!z_1:", 7},
      {"another one past 16", "Transfer-Encoding_x.y~z:", 23},
      {"every token byte", all_token_bytes + ":", all_token_bytes.size()},
      {"space ends it", "Host : a", 4},
      {"tab ends it", a(20) + "\t", 20},
      {"CR ends it", a(16) + "\r\n", 16},
      {"0x80 ends it", a(5) + "\x80" + a(20) + ":", 5},
      {"0xff ends it past 16", a(17) + "\xff:", 17},
      {"at sign ends it", "X@A:", 1},
      {"backquote is one, at sign and bracket are none", "a`b[:", 3},
      {"NUL ends it", "abc\0:"s, 3},
  };
  for (const token_run_row& r : rows) {
    SCOPED_TRACE(r.name);
    const exact_copy in(r.input);
    for (const scan_width& w : widths()) EXPECT_EQ(w.token_run(in.data(), in.size()), r.want) << w.name;
  }
}

struct forbidden_row {
  const char* name;
  std::string input;
  bool want;
};

TEST(byte_scan, has_forbidden_control_table) {
  const forbidden_row rows[] = {
      {"empty", "", false},
      {"text", "some value", false},
      {"tab", "\t", false},
      {"tabs in every word", "\ta\tb\tc\td\te\tf\tg\th\ti\tj\tk\tl\t", false},
      {"space, 0x80 and 0xff", " \x80\xff \x80\xff \x80\xff \x80\xff", false},
      {"NUL", "\0"s, true},
      {"SOH", "\x01", true},
      {"0x1f", "\x1f", true},
      {"DEL", "\x7f", true},
      {"CR", "a\rb", true},
      {"last of 7", a(6) + "\x01", true},
      {"last of 8", a(7) + "\x01", true},
      {"last of 9", a(8) + "\x01", true},
      {"last of 15", a(14) + "\x7f", true},
      {"last of 16", a(15) + "\x7f", true},
      {"last of 17", a(16) + "\x7f", true},
      {"after a tab in the same word", "ab\tc\x02" + a(10), true},
      {"in the word after one with a tab", a(3) + "\t" + a(4) + "\x03", true},
      {"tab last of 16", a(15) + "\t", false},
  };
  for (const forbidden_row& r : rows) {
    SCOPED_TRACE(r.name);
    const exact_copy in(r.input);
    EXPECT_EQ(http::has_forbidden_control(in.view()), r.want);
  }
}

struct name_row {
  std::string_view name;
  std::string_view lower;
  bool want;
};

// The names the parser tells apart are 4, 6, 10, 14 and 17 bytes long: two overlapping 4-byte
// words, one or two 8-byte words, or three; a difference in any of them must show.
TEST(byte_scan, token_name_is_table) {
  const name_row rows[] = {
      {"Host", "host", true},
      {"HOST", "host", true},
      {"hOsT", "host", true},
      {"Hosu", "host", false},
      {"Gost", "host", false},
      {"Expect", "expect", true},
      {"EXPECT", "expect", true},
      {"Expecu", "expect", false},
      {"Fxpect", "expect", false},
      {"Exqect", "expect", false},
      {"If-Match", "if-match", true},
      {"If-Matcg", "if-match", false},
      {"If_Match", "if-match", false},
      {"Connection", "connection", true},
      {"CONNECTION", "connection", true},
      {"Connectioo", "connection", false},
      {"Donnection", "connection", false},
      {"Content-Length", "content-length", true},
      {"CONTENT-LENGTH", "content-length", true},
      {"Content_Length", "content-length", false},
      {"Content.Length", "content-length", false},
      {"Content-Lengtg", "content-length", false},
      {"Transfer-Encoding", "transfer-encoding", true},
      {"tRANSFER-eNCODING", "transfer-encoding", true},
      {"Transfer-Encodinh", "transfer-encoding", false},
      {"Uransfer-Encoding", "transfer-encoding", false},
      {"Transfer-Fncoding", "transfer-encoding", false},
      {"Transfer^Encoding", "transfer-encoding", false},
  };
  for (const name_row& r : rows) {
    SCOPED_TRACE(r.name);
    ASSERT_EQ(r.name.size(), r.lower.size());
    const exact_copy in(r.name);
    EXPECT_EQ(http::token_name_is(in.data(), r.lower), r.want);
  }
}

// Every byte value at every position of every length up to past a window of 64 (texts shorter than
// a window are read in groups that overlap), from several starting offsets, with filler of all
// three kinds the wide steps treat apart.
TEST(byte_scan, first_control_byte_agrees_with_its_byte_loop) {
  for (const scan_width& w : widths()) {
    for (const char filler : {'a', ' ', '\x80'}) {
      for (std::size_t n = 1; n <= 70; ++n) {
        exact_copy in(std::string(n, filler));
        for (std::size_t at = 0; at < n; ++at) {
          for (int b = 0; b < 256; ++b) {
            in.data()[at] = static_cast<char>(b);
            for (const std::size_t from : {std::size_t{0}, std::size_t{1}, std::size_t{17}, at}) {
              if (from > n) continue;
              ASSERT_EQ(w.first_control(in.data(), from, n), first_control_bytewise(in.view(), from))
                  << w.name << ", length " << n << ", byte " << b << " at " << at << ", from " << from;
            }
          }
          in.data()[at] = filler;
        }
      }
    }
  }
}

// Long texts, which are crossed 64 bytes a step past their first 64: the bytes around each class's
// edges at every position of lengths past three such steps, in filler that the step's quick test
// passes ('a', '~') and in filler that sends every step to the exact look (0x7f's neighbour 0x80,
// and 0xff).
TEST(byte_scan, first_control_byte_agrees_with_its_byte_loop_on_long_texts) {
  const unsigned char bytes[] = {0x00, 0x09, 0x0a, 0x0d, 0x1f, 0x20, 0x7e, 0x7f, 0x80, 0xff};
  for (const char filler : {'a', '~', '\x80', '\xff'}) {
    for (std::size_t n = 60; n <= 260; n += 7) {
      exact_copy in(std::string(n, filler));
      for (std::size_t at = 0; at < n; ++at) {
        for (const unsigned char b : bytes) {
          in.data()[at] = static_cast<char>(b);
          for (const std::size_t from : {std::size_t{0}, std::size_t{3}, at}) {
            for (const scan_width& w : widths())
              ASSERT_EQ(w.first_control(in.data(), from, n), first_control_bytewise(in.view(), from))
                  << w.name << ", length " << n << ", byte " << int{b} << " at " << at << ", from " << from;
          }
        }
        in.data()[at] = filler;
      }
    }
  }
}

// The window of control bytes as targets without wider steps find it, 8 bytes a word (each byte
// told on its own, whatever its neighbours): every byte value at every position of texts up to past a
// window, from several starting offsets, in filler of each side of the classes' edges.
TEST(byte_scan, control_words_agree_with_the_byte_loop) {
  for (const char filler : {'a', ' ', '\x1f', '\x7e', '\x80', '\xff'}) {
    for (std::size_t n = 1; n <= 80; ++n) {
      exact_copy in(std::string(n, filler));
      for (std::size_t at = 0; at < n; ++at) {
        for (int b = 0; b < 256; ++b) {
          in.data()[at] = static_cast<char>(b);
          for (const std::size_t from : {std::size_t{0}, std::size_t{5}, at, n - 1}) {
            if (from >= n) continue;
            ASSERT_EQ(http::scan_detail::control_bits_words(in.data(), from, n),
                      http::scan_detail::control_bits_bytewise(in.data(), from, n))
                << "length " << n << ", byte " << b << " at " << at << ", from " << from;
          }
        }
        in.data()[at] = filler;
      }
    }
  }
}

// Every byte value at every position of names up to past two 32-byte steps.
TEST(byte_scan, token_run_agrees_with_its_byte_loop) {
  for (const scan_width& w : widths()) {
    for (std::size_t n = 1; n <= 70; ++n) {
      exact_copy in(std::string(n - 1, 'a') + ":");
      for (std::size_t at = 0; at + 1 < n; ++at) {
        for (int b = 0; b < 256; ++b) {
          in.data()[at] = static_cast<char>(b);
          ASSERT_EQ(w.token_run(in.data(), n), token_run_bytewise(in.view()))
              << w.name << ", length " << n << ", byte " << b << " at " << at;
        }
        in.data()[at] = 'a';
      }
    }
  }
}

// The line cursor as the parser walks it: from each position to the next, sometimes staying,
// sometimes jumping past its window, over texts of lines of every length with bytes of every class
// (control bytes, token bytes, the other printable ones, bytes from 0x7f on), whose lengths
// straddle a window and the long steps past it. Every control byte it reports and every end of a
// name it tells (it may leave one unknown) must be the byte loop's.
template <class Scan>
void walk_cursor(const std::string& text, unsigned seed, const char* name) {
  const exact_copy in(text);
  const std::size_t n = in.size();
  if (n == 0) return;
  http::line_cursor<Scan> cursor(in.data(), n, 0);
  std::size_t at = 0;
  while (at < n) {
    const std::size_t control = cursor.first_control(at);
    ASSERT_EQ(control, first_control_bytewise(in.view(), at)) << name << ", at " << at << ", seed " << seed;
    if (const std::size_t name_end = cursor.name_end(at); name_end != http::line_cursor<Scan>::npos) {
      ASSERT_EQ(name_end, at + token_run_bytewise(in.view().substr(at))) << name << ", at " << at;
    }
    seed = seed * 1103515245 + 12345;
    const unsigned step = (seed >> 16) % 8;
    // The next line start, as the parser takes it: after the line end, or anywhere a little on.
    if (step < 5 && control < n)
      at = control + 1 + (step & 1);
    else
      at += (seed >> 20) % (step == 7 ? 300 : 20);
  }
}

#if HTTP_WIDE_SCAN
[[gnu::target("avx2,bmi,bmi2")]] void walk_wide_cursor(const std::string& text, unsigned seed) {
  walk_cursor<http::wide_scan>(text, seed, "wide");
}
#endif

TEST(byte_scan, line_cursor_agrees_with_the_byte_loops) {
  const std::string_view kinds[] = {"\r\n", "\n",          "\t",      std::string_view("\0", 1),
                                    "\x7f", "\x80\xff",    "Host: a", "X-Y_z.1~!",
                                    " ",    "(\"@[]{}\")", ":",       "~~~~~~~~~~~~~~~~"};
  for (unsigned seed = 1; seed <= 3000; ++seed) {
    std::string text;
    unsigned x = seed;
    const std::size_t target = seed % 7 == 0 ? 3000 : seed % 300;
    while (text.size() < target) {
      x = x * 1103515245 + 12345;
      const unsigned pick = (x >> 16) % 24;
      // Mostly long runs of one kind, so that whole windows and long steps hold no control byte.
      if (pick < 12)
        text += kinds[pick];
      else
        text += std::string((x >> 8) % (pick < 20 ? 40 : 200), pick < 16 ? 'v' : pick < 20 ? '-' : '\xc3');
    }
    walk_cursor<http::narrow_scan>(text, seed, "narrow");
#if HTTP_WIDE_SCAN
    if (http::wide_scan::available()) walk_wide_cursor(text, seed);
#endif
  }
}

TEST(byte_scan, has_forbidden_control_agrees_with_its_byte_loop) {
  for (const char filler : {'a', '\t'}) {
    for (std::size_t n = 1; n <= 40; ++n) {
      exact_copy in(std::string(n, filler));
      for (std::size_t at = 0; at < n; ++at) {
        for (int b = 0; b < 256; ++b) {
          in.data()[at] = static_cast<char>(b);
          ASSERT_EQ(http::has_forbidden_control(in.view()), forbidden_control_bytewise(in.view()))
              << "length " << n << ", byte " << b << " at " << at;
        }
        in.data()[at] = filler;
      }
    }
  }
}

// Every byte value at every position of every length up to past two 16-byte groups, in filler of
// the bytes the narrow step takes and of the ones it leaves to the table.
TEST(byte_scan, all_host_field_bytes_agrees_with_its_byte_loop) {
  for (const scan_width& w : widths()) {
    for (const char filler : {'a', '[', '.'}) {
      for (std::size_t n = 0; n <= 40; ++n) {
        exact_copy in(std::string(n, filler));
        for (std::size_t at = 0; at < n; ++at) {
          for (int b = 0; b < 256; ++b) {
            in.data()[at] = static_cast<char>(b);
            bool want = true;
            for (const char c : in.view())
              want = want && http::is_host_field_byte(static_cast<unsigned char>(c));
            ASSERT_EQ(w.all_host_field_bytes(in.data(), n), want)
                << w.name << ", length " << n << ", byte " << b << " at " << at;
          }
          in.data()[at] = filler;
        }
      }
    }
  }
}

// Every length up to past the longest fixed-size step, from distinct bytes, into a block of
// exactly that size.
TEST(byte_scan, copy_short_copies_exactly_the_bytes) {
  for (std::size_t n = 0; n <= 80; ++n) {
    std::string from(n, '\0');
    for (std::size_t i = 0; i < n; ++i) from[i] = static_cast<char>(i * 7 + 1);
    const exact_copy src(from);
    exact_copy dst(std::string(n, '\xee'));
    http::copy_short(dst.data(), src.data(), n);
    ASSERT_EQ(dst.view(), from) << "length " << n;
  }
}

// Any token byte at any position of each name: a match exactly where it is the name's own byte in
// either case, so no other token byte folds onto a letter or a dash.
TEST(byte_scan, token_name_is_agrees_with_case_folding) {
  for (const std::string_view lower :
       {"host", "expect", "if-match", "connection", "content-length", "transfer-encoding"}) {
    exact_copy in(lower);
    for (std::size_t at = 0; at < lower.size(); ++at) {
      for (int b = 0; b < 256; ++b) {
        if (!http::is_token_char(static_cast<unsigned char>(b))) continue;
        in.data()[at] = static_cast<char>(b);
        const bool want =
            http::ascii_lower(static_cast<unsigned char>(b)) == static_cast<unsigned char>(lower[at]);
        ASSERT_EQ(http::token_name_is(in.data(), lower), want) << lower << ", byte " << b << " at " << at;
      }
      in.data()[at] = lower[at];
    }
  }
}

}  // namespace
