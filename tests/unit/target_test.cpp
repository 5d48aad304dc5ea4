// Tests of the request-target rules: target forms and their parts, authorities.
#include "http/target.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>

#include "exact_copy.hpp"

namespace {

using namespace std::string_view_literals;

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

struct target_case {
  std::string_view method;
  std::string_view raw;
  bool ok;
  std::string_view host = {};
  std::string_view path = {};
  std::string_view query = {};
};

constexpr target_case target_cases[] = {
    // Origin form and the asterisk.
    {"GET", "/", true, "", "/"},
    {"GET", "/index.html", true, "", "/index.html"},
    {"GET", "*", true, "", "*"},
    {"OPTIONS", "*", true, "", "*"},
    {"GET", "*?x", false},
    {"GET", "**", false},
    {"GET", "/a?b=1&c", true, "", "/a", "b=1&c"},
    {"GET", "/a?", true, "", "/a", ""},
    {"GET", "/a?b?c", true, "", "/a", "b?c"},
    {"GET", "/?", true, "", "/", ""},
    // Paths around the 8 and 16 bytes where a path known free of control bytes is looked at
    // sixteen bytes at once, with the '?' or '%' that ends it on either side of 16.
    {"GET", "/abcdef", true, "", "/abcdef"},
    {"GET", "/abcdefg", true, "", "/abcdefg"},
    {"GET", "/abcdef?q", true, "", "/abcdef", "q"},
    {"GET", "/abcdefghijklmno", true, "", "/abcdefghijklmno"},
    {"GET", "/abcdefghijklmnop", true, "", "/abcdefghijklmnop"},
    {"GET", "/abcdefghijklmno?x", true, "", "/abcdefghijklmno", "x"},
    {"GET", "/abcdefghijklmnop?x", true, "", "/abcdefghijklmnop", "x"},
    {"GET", "/abcdefghijklmnopqrstuv?x?y", true, "", "/abcdefghijklmnopqrstuv", "x?y"},
    {"GET", "/abcdefghijklmn%41", true, "", "/abcdefghijklmnA"},
    {"GET", "/abcdefghijklmnopq%41?r", true, "", "/abcdefghijklmnopqA", "r"},
    // Without a scheme a leading "//" is part of the path.
    {"GET", "//x/../y%3Fz", true, "", "//x/../y?z"},
    {"GET", "//host", true, "", "//host"},
    // Escapes: decoded in the path, never looked at in the query.
    {"GET", "/a%2Fb", true, "", "/a/b"},
    {"GET", "/%2e%2E/x", true, "", "/../x"},
    {"GET", "/%c3%A9", true, "", "/\xc3\xa9"},
    {"GET", "/%00", true, "", "/\0"sv},
    {"GET", "/a%zz", false},
    {"GET", "/a%4", false},
    {"GET", "/a%", false},
    {"GET", "/%%41", false},
    {"GET", "/a?%zz", true, "", "/a", "%zz"},
    {"GET", "/a?%", true, "", "/a", "%"},
    {"GET", "/%41?%42", true, "", "/A", "%42"},
    // Bytes of 0x80 and above are allowed, control bytes anywhere are not.
    {"GET", "/\xc3\xa9\xff", true, "", "/\xc3\xa9\xff"},
    {"GET", "/a\tb", false},
    {"GET", "/a?\x01", false},
    {"GET", "/a?b\x7f", false},
    {"GET", "/?b\tc", false},
    {"GET", "/?\xc3\xa9", true, "", "/", "\xc3\xa9"},
    {"GET", "/a\x7f", false},
    {"GET", "/\0"sv, false},
    {"GET", "/a\r", false},
    // Neither '/', '*' nor a scheme.
    {"GET", "", false},
    {"GET", "index.html", false},
    {"GET", "index.html?a:b", false},
    {"GET", ":", false},
    {"GET", ":80/x", false},
    {"GET", "1http://h/", false},
    {"GET", "a/b:c", false},
    {"GET", "%41:x", false},
    // Absolute form.
    {"GET", "http://h", true, "h", "", ""},
    {"GET", "http://h/", true, "h", "/", ""},
    {"GET", "http://h?x", true, "h", "", "x"},
    {"GET", "http://h/?", true, "h", "/", ""},
    {"GET", "HTTP://Example.COM:8080/a%20b?q", true, "Example.COM:8080", "/a b", "q"},
    {"GET", "hTtPs+x-y.z://h/p", true, "h", "/p", ""},
    {"GET", "http://user:pw@h:1/p", true, "h:1", "/p", ""},
    {"GET", "http://a@b@h/p", true, "h", "/p", ""},
    {"GET", "http:///p", true, "", "/p", ""},
    {"GET", "http://", true, "", "", ""},
    {"GET", "http://h//x", true, "h", "//x", ""},
    {"GET", "http://[::1]:80/p", true, "[::1]:80", "/p", ""},
    {"GET", "http://h:/p", true, "h:", "/p", ""},
    {"GET", "http://h:8a/p", false},
    {"GET", "http://[::1/p", false},
    {"GET", "http://h%zz/", false},
    {"GET", "http://h/%zz", false},
    {"GET", "http://h/?%zz", true, "h", "/", "%zz"},
    {"GET", "http://h?/x", true, "h", "", "/x"},
    {"GET", "http://h#f/", false},
    {"GET", "http://h/#f", true, "h", "/#f", ""},
    // A scheme without "//": the rest is opaque or a path.
    {"GET", "mailto:x", true},
    {"GET", "mailto:x?y", true, "", "", "y"},
    {"GET", "mailto:x%zz", false},
    {"GET", "a:", true},
    {"GET", "Http:/a%2Fb", true, "", "/a/b"},
    // CONNECT reads a target that does not start with '/' as an authority.
    {"CONNECT", "host:443", true, "host:443", "", ""},
    {"CONNECT", "", true, "", "", ""},
    {"CONNECT", "u@host:443", true, "host:443", "", ""},
    {"CONNECT", "[::1]:443", true, "[::1]:443", "", ""},
    {"CONNECT", "host:443?q", true, "host:443", "", "q"},
    {"CONNECT", "host:443/a%2Fb", true, "host:443", "/a/b", ""},
    {"CONNECT", "host/a%zz", true, "host", "/a%zz", ""},
    {"CONNECT", "*", true, "*", "", ""},
    {"CONNECT", "http://h/", true, "http:", "//h/", ""},  // "http:" is host and empty port
    {"CONNECT", "host:ab", false},
    {"CONNECT", "[::1", false},
    {"CONNECT", "ho st", false},
    {"CONNECT", "host\x01", false},
    // A CONNECT target with a leading '/' is an ordinary path; other methods never read an authority.
    {"CONNECT", "/a/../b", true, "", "/a/../b"},
    {"CONNECT", "/a%zz", false},
    {"connect", "host:443", true, "", "", ""},
    {"GET", "host:443", true},
};

TEST(parse_target, table) {
  for (const target_case& c : target_cases) {
    SCOPED_TRACE(testing::Message() << c.method << " [" << c.raw << "]");
    const exact_copy raw(c.raw);
    http::parsed_target out;
    std::string storage;
    ASSERT_EQ(http::parse_target(c.method, raw.view(), out, storage), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(out.host, c.host);
    EXPECT_EQ(out.path, c.path);
    EXPECT_EQ(out.raw_query, c.query);
    EXPECT_TRUE(inside(out.host, raw.view()));
    EXPECT_TRUE(inside(out.raw_query, raw.view()));
    EXPECT_TRUE(inside(out.path, raw.view()) || inside(out.path, storage));
  }
}

// A target known to hold no control byte (a request line the head parser has scanned) gives the
// same answer, read from its own bytes or from a copy with more bytes after it, of the kinds that
// end a path, that may be read.
TEST(parse_target, known_free_of_controls) {
  for (const target_case& c : target_cases) {
    if (std::string_view(c.raw).find_first_of(std::string_view("\0\x01\t\r\n\x1f\x7f", 7)) !=
        std::string_view::npos)
      continue;
    SCOPED_TRACE(testing::Message() << c.method << " [" << c.raw << "]");
    const exact_copy raw(c.raw);
    const exact_copy roomy(std::string(c.raw) + "?%? %%??%%? ?%?%");
    for (const auto& [bytes, readable] :
         {std::pair{raw.data(), raw.size()}, std::pair{roomy.data(), roomy.size()}}) {
      http::parsed_target out;
      std::string storage;
      ASSERT_EQ(http::parse_target(c.method, raw.view(), out, storage, true, readable, bytes), c.ok);
      if (!c.ok) continue;
      EXPECT_EQ(out.host, c.host);
      EXPECT_EQ(out.path, c.path);
      EXPECT_EQ(out.raw_query, c.query);
    }
  }
}

// The path comes straight from the target when nothing had to change, and from storage when it
// did; storage left over from an earlier target does not leak into the result.
TEST(parse_target, views_point_where_the_bytes_are) {
  std::string storage = "left over from an earlier request";
  http::parsed_target out;
  const exact_copy plain("http://h/a/b?q");
  ASSERT_TRUE(http::parse_target("GET", plain.view(), out, storage));
  EXPECT_TRUE(inside(out.path, plain.view()));

  const exact_copy changed("HTTP://h/a%2Fb");
  ASSERT_TRUE(http::parse_target("GET", changed.view(), out, storage));
  EXPECT_EQ(out.path, "/a/b");
  EXPECT_TRUE(inside(out.path, storage));
}

struct authority_case {
  std::string_view authority;
  bool ok;
};

constexpr authority_case authority_cases[] = {
    {"", true},
    {"h", true},
    {"example.com:80", true},
    // Userinfo: the part before the last '@'.
    {"user@h", true},
    {"u:p@h", true},
    {"a@b@h", true},
    {"@h", true},
    {"-._~!$&'()*+,;=:@h", true},
    {"u%41%7e@h", true},
    {"u%4@h", false},
    {"u%zz@h", false},
    {"u%@h", false},
    {"u p@h", false},
    {"u/p@h", false},
    {"u[@h", false},
    {"u\"@h", false},
    {"\xc3\xa9@h", false},
    // Brackets and ports.
    {"[::1]", true},
    {"[::1]:", true},
    {"[::1]:443", true},
    {"[::1]]:1", true},
    {"[::1", false},
    {"[::1]x", false},
    {"[::1]:4x", false},
    {"[::1]:-1", false},
    {"h:", true},
    {"h:0123456789012345678901234567890", true},
    {"h:8a", false},
    {"h: 80", false},
    {"h:+80", false},
    {"h:80:", true},
    {"a:b:80", true},
    {"a:b:c", false},
    {"x[::1]:80", true},
    {"x[::1]", false},
    // Host bytes and their escapes.
    {"a-b.c_d~e!$&'()*+,;=<>\"", true},
    {"h\xc3\xa9", true},
    {"h%25", true},
    {"h%C3%A9", true},
    {"h%80", true},
    {"h%41", false},
    {"h%2F", false},
    {"h%20", false},
    {"h%7f", false},
    {"h%zz", false},
    {"h%4", false},
    {"h%", false},
    {"h/", false},
    {"h?", false},
    {"h#", false},
    {"h{", false},
    {"h|", false},
    {"h^", false},
    {"h\\", false},
    {"h`", false},
    {"h h", false},
    // IPv6 zones: after "%25" inside brackets, escapes of host characters and the space pass.
    {"[fe80::1%25en0]", true},
    {"[fe80::1%25en0]:80", true},
    {"[fe80::1%25%65n%200]", true},
    {"[fe80::1%25eth%2D0]", true},
    {"[fe80::1%25%2F]", false},
    {"[fe80::1%25%00]", false},
    {"[fe80::1%65n0]", false},
    {"[fe80::1%20%25en0]", false},
    {"h%25%41", false},
    {"[a]%25%41]", false},
};

TEST(valid_authority, table) {
  for (const authority_case& c : authority_cases) {
    SCOPED_TRACE(testing::Message() << "[" << c.authority << "]");
    const exact_copy a(c.authority);
    EXPECT_EQ(http::valid_authority(a.view()), c.ok);
  }
}

}  // namespace
