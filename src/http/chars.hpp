// Byte classes of the HTTP/1.x message syntax, as constant tables built at compile time.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace http {

namespace detail {
constexpr std::array<bool, 256> make_class(std::string_view extra, bool letters_digits) {
  std::array<bool, 256> t{};
  if (letters_digits) {
    for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
    for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
    for (int c = '0'; c <= '9'; ++c) t[c] = true;
  }
  for (char c : extra) t[static_cast<unsigned char>(c)] = true;
  return t;
}
inline constexpr auto token_table = make_class("!#$%&'*+-.^_|~`", true);
constexpr std::array<unsigned char, 256> make_lower() {
  std::array<unsigned char, 256> t{};
  for (int c = 0; c < 256; ++c) t[c] = static_cast<unsigned char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  return t;
}
inline constexpr auto lower_table = make_lower();
inline constexpr auto host_field_table = make_class("!$%&'()*+,-.:;=[]_~", true);
}  // namespace detail

// tchar: letters, digits and ! # $ % & ' * + - . ^ _ | ~ `  (77 values; nothing at or above 0x80).
constexpr bool is_token_char(unsigned char c) { return detail::token_table[c]; }

// Bytes allowed in a Host field value (81 values; no space, no control byte, nothing at or above 0x80).
constexpr bool is_host_field_byte(unsigned char c) { return detail::host_field_table[c]; }

// 0x00-0x1F and 0x7F.
constexpr bool is_control_byte(unsigned char c) { return c < 0x20 || c == 0x7f; }

// Some byte of `s` is a control byte.
constexpr bool has_control_byte(std::string_view s) {
  for (char c : s)
    if (is_control_byte(static_cast<unsigned char>(c))) return true;
  return false;
}

constexpr bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Space or horizontal tab: the white space inside header lines.
constexpr bool is_blank(unsigned char c) { return c == ' ' || c == '\t'; }

constexpr bool is_hex_digit(unsigned char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr int hex_value(unsigned char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; }

// A table lookup: this runs for every byte of the names and tokens a head parser compares.
constexpr unsigned char ascii_lower(unsigned char c) { return detail::lower_table[c]; }

// Exact equality with a short constant such as a method name: the lengths first, then a byte loop
// the compiler unrolls, where operator== would call memcmp whenever the lengths agree ("GET" and
// "PRI", "/" and "*").
constexpr bool is_text(std::string_view s, std::string_view constant) {
  if (s.size() != constant.size()) return false;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (s[i] != constant[i]) return false;
  return true;
}

// Equality without regard to the case of ASCII letters.
constexpr bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(static_cast<unsigned char>(a[i])) != ascii_lower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

constexpr bool is_token(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!is_token_char(static_cast<unsigned char>(c))) return false;
  return true;
}

// Boundary match: `token` occurs in `value` (ASCII case-insensitive) with a space, comma or tab, or the
// value's end, on both sides ("foo close" holds "close"; "keep-alivex" does not hold "keep-alive").
constexpr bool has_token_boundary(std::string_view value, std::string_view token) {
  auto boundary = [](char c) { return c == ' ' || c == ',' || c == '\t'; };
  if (token.empty() || token.size() > value.size()) return false;
  for (std::size_t at = 0; at + token.size() <= value.size(); ++at) {
    if (at > 0 && !boundary(value[at - 1])) continue;
    std::size_t end = at + token.size();
    if (end != value.size() && !boundary(value[end])) continue;
    if (ascii_iequals(value.substr(at, token.size()), token)) return true;
  }
  return false;
}

}  // namespace http
