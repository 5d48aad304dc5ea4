// Tests of path cleaning and of the redirect texts (target, Location value, link body).
#include "http/path.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

using namespace std::string_view_literals;

// Returns an owned string built from an empty buffer, so a table row can compare it directly. What
// happens to a buffer that already holds text is tested separately in replaces_previous_contents.
std::string cleaned(std::string_view path) {
  std::string out;
  http::clean_path(path, out);
  return out;
}

std::string target_of(std::string_view path, std::string_view query) {
  std::string out;
  http::redirect_target(path, query, out);
  return out;
}

// Takes the finished target, not the path, because the Location value is derived from what
// redirect_target produced.
std::string location_of(std::string_view target) {
  std::string out;
  http::location_value(target, out);
  return out;
}

std::string body_of(std::string_view target) {
  std::string out;
  http::redirect_body(target, out);
  return out;
}

// A deliberately different cleaner: rewrites the string with the reduction rules until none applies.
// Quadratic, so only for short inputs.
std::string reference_clean(std::string p) {
  // A path without a root gets one before any rule runs, so "a" becomes "/a" and the empty path
  // becomes "/". The rules below rely on this leading slash.
  if (p.empty() || p[0] != '/') p.insert(0, 1, '/');
  // Must be read before rewriting, since the rules themselves can leave a slash at the end.
  // "/a/b/.." turns into "/a/" but did not end in a slash, so the result is "/a".
  const bool trailing = p.back() == '/';
  // One rule is applied per pass and the search then restarts. It ends because each rewrite makes
  // the string shorter.
  for (bool changed = true; changed;) {
    changed = false;
    std::size_t at;
    // The order matters: doubled slashes and "." elements must be gone before ".." is handled. In
    // "/a/./.." an early ".." would remove the "." and leave "/a/", while the right answer is "/".
    if ((at = p.find("//")) != std::string::npos) {
      p.erase(at, 1);
      changed = true;
    } else if ((at = p.find("/./")) != std::string::npos) {
      p.erase(at, 2);
      changed = true;
    } else if (p.size() >= 2 && p.ends_with("/.")) {
      // Drops just the dot, so "/a/." becomes "/a/"; the end of the function then settles whether
      // the slash stays.
      p.pop_back();
      changed = true;
    } else {
      // Find a ".." element: "/.." followed by '/' or the end.
      for (at = p.find("/.."); at != std::string::npos; at = p.find("/..", at + 1)) {
        // The element has to end right after the two dots. In "/a/..b" the next byte is 'b', so
        // this is an ordinary name and the search moves on.
        const std::size_t after = at + 3;
        if (after != p.size() && p[after] != '/') continue;
        // There is nothing above the root, so the ".." simply disappears: "/../x" becomes "/x",
        // and "/.." becomes empty and is restored to "/".
        if (at == 0) {
          p.erase(0, 3);
          if (p.empty()) p.push_back('/');
        } else {
          // Here at is above 0 and the string starts with '/', so a slash is found. For "/a/../b",
          // at is 2, after is 5 and prev is 0; removing bytes 0 to 4 leaves "/b".
          const std::size_t prev = p.rfind('/', at - 1);
          const std::string prev_element = p.substr(prev + 1, at - prev - 1);
          if (prev_element.empty() || prev_element == "..") continue;
          p.replace(prev, after - prev, after == p.size() ? 1 : 0, '/');  // "/" at the end, else nothing
        }
        changed = true;
        break;
      }
    }
  }
  if (p.size() > 1 && p.back() == '/') p.pop_back();
  // The root is its own trailing slash: "/a/../" reduces to "/", and adding another would give
  // "//".
  if (trailing && p != "/") p.push_back('/');
  return p;
}

struct clean_case {
  std::string_view path;
  std::string_view expected;
};

TEST(clean_path, routing_table) {
  const clean_case cases[] = {
      {"/a/b", "/a/b"},   {"/a/b/", "/a/b/"},  {"", "/"},       {"//", "/"},       {"/a//b", "/a/b"},
      {"/a/./b", "/a/b"}, {"/a/../b", "/b"},   {"/..", "/"},    {"/a/b/..", "/a"}, {"/a/.", "/a"},
      {"/a/./", "/a/"},   {"/a/b//", "/a/b/"}, {"/a/../", "/"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleaned(c.path), c.expected) << "path: " << c.path;
}

// The row with a NUL byte needs the sv suffix; a plain literal would be cut at the NUL and test
// just "/a".
TEST(clean_path, further_cases) {
  const clean_case cases[] = {
      {"/", "/"},
      {"/../x", "/x"},
      {"/a/b/../../..", "/"},
      {"/a/b/../../../", "/"},
      {"a/b", "/a/b"},
      {"a", "/a"},
      {".", "/"},
      {"..", "/"},
      {"../a/", "/a/"},
      {"/./", "/"},
      {"/.", "/"},
      {"//x/../y?z", "/y?z"},
      {"/../../a/../../b", "/b"},
      {"///a///b///", "/a/b/"},
      {"/a/..b/.c/c./...", "/a/..b/.c/c./..."},
      {"/a/b/./../c/./d/..", "/a/c"},
      {"/a/b/../..//c", "/c"},
      {"/%2e%2e/x", "/%2e%2e/x"},  // undecoded escapes are ordinary bytes here
      {"/a\0/../b"sv, "/b"},
      {"/\xc3\xa9/./x", "/\xc3\xa9/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleaned(c.path), c.expected) << "path: " << c.path;
}

// Every path of up to 9 bytes over '/', '.' and 'a' against the rewriting reference, idempotence, and
// the quick test for a path that is clean already.
TEST(clean_path, matches_rewrite_rules_exhaustively) {
  const char alphabet[] = {'/', '.', 'a'};
  std::string path, out, again;
  // Lengths 0 to 9 over three letters give (3^10 - 1) / 2 = 29524 paths.
  for (std::size_t len = 0; len <= 9; ++len) {
    std::size_t total = 1;
    for (std::size_t k = 0; k < len; ++k) total *= 3;
    for (std::size_t n = 0; n < total; ++n) {
      path.clear();
      // Reads n as a base-3 number, lowest digit first, so the values below total yield distinct
      // paths. With len 3, n = 5 has the digits 2, 1, 0 and gives "a./".
      for (std::size_t k = 0, v = n; k < len; ++k, v /= 3) path.push_back(alphabet[v % 3]);
      http::clean_path(path, out);
      ASSERT_EQ(out, reference_clean(path)) << "path: " << path;
      http::clean_path(out, again);
      ASSERT_EQ(again, out) << "not idempotent for: " << path;
      // Checked in both directions: the quick test must accept a path exactly when cleaning leaves
      // it unchanged. The empty path is therefore not clean, as it becomes "/".
      ASSERT_EQ(http::path_is_clean(path), out == path) << "path: " << path;
    }
  }
}

// The old text is longer than the result, so a cleaner that overwrote without shortening would
// leave a visible tail.
TEST(clean_path, replaces_previous_contents) {
  std::string out = "/stale/text/that/is/longer";
  http::clean_path("/x", out);
  EXPECT_EQ(out, "/x");
}

// About 1 MiB of deep nesting that unwinds completely, and a megabyte of slashes.
TEST(clean_path, large_inputs) {
  // Each "/.." cancels one "/abcd", which leaves "/end/". The expected texts here are written out
  // directly because the reference cleaner is quadratic.
  std::string deep;
  constexpr std::size_t depth = 100'000;
  for (std::size_t k = 0; k < depth; ++k) deep += "/abcd";
  for (std::size_t k = 0; k < depth; ++k) deep += "/..";
  deep += "/end/";
  EXPECT_EQ(cleaned(deep), "/end/");

  EXPECT_EQ(cleaned(std::string(1 << 20, '/') + "x"), "/x");

  std::string many_dots;
  for (std::size_t k = 0; k < depth; ++k) many_dots += "/./x";
  std::string expected;
  for (std::size_t k = 0; k < depth; ++k) expected += "/x";
  EXPECT_EQ(cleaned(many_dots), expected);
}

struct redirect_case {
  std::string_view path;
  std::string_view query;
  std::string_view target;
  std::string_view location;
};

// The path is escaped in upper case when the target is built, so its high bytes are already ASCII
// by the time Location is made. The last two columns thus differ only where the query holds high
// bytes, which become lower-case escapes. A '?' in the path turns into %3F and cannot be mistaken
// for the start of the query.
TEST(redirect_target, encoding_and_query) {
  const redirect_case cases[] = {
      {"/b", "", "/b", "/b"},  // a lone '?' leaves an empty raw query: no '?' in the target
      {"/", "", "/", "/"},
      {"/a/b", "x=1", "/a/b?x=1", "/a/b?x=1"},
      {"/y?z", "", "/y%3Fz", "/y%3Fz"},
      {"/a b", "", "/a%20b", "/a%20b"},
      {"/a#b", "", "/a%23b", "/a%23b"},
      {"/100%", "", "/100%25", "/100%25"},
      {"/\xc3\xa9", "", "/%C3%A9", "/%C3%A9"},
      {"/\xff\x80", "", "/%FF%80", "/%FF%80"},
      {"/a", "q=\xc3\xa9", "/a?q=\xc3\xa9", "/a?q=%c3%a9"},
      {"/\xc3\xa9", "\xc3\xa9", "/%C3%A9?\xc3\xa9", "/%C3%A9?%c3%a9"},
      {"/?", "x;y", "/%3F?x;y", "/%3F?x;y"},
      {"/", "a?b#c d%zz", "/?a?b#c d%zz", "/?a?b#c d%zz"},  // the query is never re-encoded
      {"/az-AZ_09.~$&+,/:;=@", "", "/az-AZ_09.~$&+,/:;=@", "/az-AZ_09.~$&+,/:;=@"},
      {"/\"'<>\\^`{|}[]!*()", "", "/%22%27%3C%3E%5C%5E%60%7B%7C%7D%5B%5D%21%2A%28%29",
       "/%22%27%3C%3E%5C%5E%60%7B%7C%7D%5B%5D%21%2A%28%29"},
      {"/\x01\x7f\0"sv, "", "/%01%7F%00", "/%01%7F%00"},
  };
  for (const auto& c : cases) {
    const std::string target = target_of(c.path, c.query);
    EXPECT_EQ(target, c.target) << "path: " << c.path << " query: " << c.query;
    EXPECT_EQ(location_of(target), c.location) << "path: " << c.path << " query: " << c.query;
  }
}

TEST(redirect_target, every_byte_outside_the_literal_set_is_escaped) {
  const std::string_view literal =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-._~$&+,/:;=@";
  const char hex[] = "0123456789ABCDEF";
  for (int c = 0; c < 256; ++c) {
    // The count constructor keeps byte 0 as a one-byte string. No leading slash is added by
    // redirect_target, so the output is the byte or its escape alone.
    const std::string path(1, static_cast<char>(c));
    // The high four bits pick the first digit and the low four the second: '?' is 0x3F and gives
    // "%3F".
    const std::string expected = literal.find(static_cast<char>(c)) != std::string_view::npos
                                     ? path
                                     : std::string{'%', hex[c >> 4], hex[c & 15]};
    EXPECT_EQ(target_of(path, ""), expected) << "byte " << c;
  }
}

// '%' is among the bytes left alone, so escapes already in the target are not escaped twice.
TEST(location_value, escapes_only_high_bytes_in_lower_case) {
  std::string all;
  for (int c = 0; c < 0x80; ++c) all.push_back(static_cast<char>(c));
  EXPECT_EQ(location_of(all), all);
  EXPECT_EQ(location_of("/?\x80\xab\xff"), "/?%80%ab%ff");
}

TEST(redirect_body, exact_bytes) {
  const std::string body = body_of("/b");
  EXPECT_EQ(body, "<a href=\"/b\">Moved Permanently</a>.\n\n");
  // 9 bytes up to the opening quote, 2 of target, 2 to close the tag, 17 of text, 4 for the end
  // tag, then the full stop and two newlines.
  EXPECT_EQ(body.size(), 37u);
}

// A raw double quote would end the href attribute early, so both kinds of quote become numeric
// entities.
TEST(redirect_body, html_escapes) {
  EXPECT_EQ(body_of("/a&b<c>d\"e'f"),
            "<a href=\"/a&amp;b&lt;c&gt;d&#34;e&#39;f\">Moved Permanently</a>.\n\n");
  // High bytes of the query stay raw in the body; only Location escapes them.
  EXPECT_EQ(body_of("/%C3%A9?q=\xc3\xa9&r"),
            "<a href=\"/%C3%A9?q=\xc3\xa9&amp;r\">Moved Permanently</a>.\n\n");
  EXPECT_EQ(body_of("/?x;y"), "<a href=\"/?x;y\">Moved Permanently</a>.\n\n");
}

TEST(redirect_body, replaces_previous_contents) {
  std::string out = "old";
  http::redirect_body("/", out);
  EXPECT_EQ(out, "<a href=\"/\">Moved Permanently</a>.\n\n");
}

}  // namespace
