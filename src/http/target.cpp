// Request-target syntax: asterisk, origin, absolute and authority forms, with their escapes.
// The parser never allocates unless the path holds escapes.
#include "http/target.hpp"

#include <array>

#include "http/chars.hpp"

namespace http {

namespace {

using u8 = unsigned char;

constexpr bool is_letter(u8 c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

constexpr bool is_scheme_char(u8 c) {
  return is_letter(c) || is_digit(c) || c == '+' || c == '-' || c == '.';
}

// An escape at `i`: '%' and two hex digits.
bool escape_at(std::string_view s, std::size_t i) {
  return i + 2 < s.size() && s[i] == '%' && is_hex_digit(static_cast<u8>(s[i + 1])) &&
         is_hex_digit(static_cast<u8>(s[i + 2]));
}

u8 escape_value(std::string_view s, std::size_t i) {
  return static_cast<u8>(hex_value(static_cast<u8>(s[i + 1])) * 16 + hex_value(static_cast<u8>(s[i + 2])));
}

bool all_digits(std::string_view s) {
  for (char c : s)
    if (!is_digit(static_cast<u8>(c))) return false;
  return true;
}

constexpr std::string_view userinfo_extra = "@-._:~!$&'()*+,;=";

bool is_userinfo_char(u8 c) {
  return is_letter(c) || is_digit(c) || userinfo_extra.find(static_cast<char>(c)) != std::string_view::npos;
}

bool valid_userinfo(std::string_view u) {
  for (std::size_t i = 0; i < u.size(); ++i) {
    const u8 c = static_cast<u8>(u[i]);
    if (c == '%') {
      if (!escape_at(u, i)) return false;
      i += 2;
    } else if (!is_userinfo_char(c)) {
      return false;
    }
  }
  return true;
}

constexpr std::string_view host_extra = "\"-._~!$&'()*+,:;<=>[]";

// Plain ASCII bytes a host may hold; bytes >= 0x80 pass separately.
bool is_host_char(u8 c) {
  return is_letter(c) || is_digit(c) || host_extra.find(static_cast<char>(c)) != std::string_view::npos;
}

// Host bytes: an escape must encode a byte >= 0x80 or be "%25" (a literal '%'). Inside
// brackets, a zone that begins with "%25" (an IPv6 zone id such as "%25en0") may also escape the
// plain host characters and the space, since interface names are not limited to host syntax.
bool valid_host_bytes(std::string_view h) {
  bool in_brackets = false;
  bool in_zone = false;
  for (std::size_t i = 0; i < h.size(); ++i) {
    const u8 c = static_cast<u8>(h[i]);
    if (c == '%') {
      if (!escape_at(h, i)) return false;
      const u8 v = escape_value(h, i);
      if (!(v >= 0x80 || v == '%' || (in_zone && (v == ' ' || is_host_char(v))))) return false;
      in_zone = in_zone || (v == '%' && in_brackets);
      i += 2;
      continue;
    }
    if (c < 0x80 && !is_host_char(c)) return false;
    if (c == '[') in_brackets = true;
    if (c == ']') in_brackets = in_zone = false;
  }
  return true;
}

// True when every '%' of `s` starts an escape of two hex digits.
bool well_escaped(std::string_view s) {
  for (std::size_t i = s.find('%'); i != std::string_view::npos; i = s.find('%', i + 1))
    if (!escape_at(s, i)) return false;
  return true;
}

// Appends `path` to `out` with its escapes decoded; a '%' that starts no escape stays as written
// (only a CONNECT path, which is not checked for escapes, can hold one).
void decode_path(std::string_view path, std::string& out) {
  for (std::size_t i = 0; i < path.size(); ++i) {
    if (escape_at(path, i)) {
      out.push_back(static_cast<char>(escape_value(path, i)));
      i += 2;
    } else {
      out.push_back(path[i]);
    }
  }
}

// The parts of a target before they become the views of `parsed_target`.
struct pieces {
  std::string_view host;
  std::string_view path;  // still escaped
  std::string_view raw_query;
};

// Splits `s` at its first '?': `before` is what precedes it, `query` what follows (empty if none).
void split_query(std::string_view s, std::string_view& before, std::string_view& query) {
  const std::size_t q = s.find('?');
  before = s.substr(0, q);
  query = q == std::string_view::npos ? std::string_view{} : s.substr(q + 1);
}

// `s` starts with an authority (the query already split off); the authority runs to the next '/'
// and anything from that '/' on is the path.
bool take_authority(std::string_view s, pieces& p) {
  const std::size_t slash = s.find('/');
  const std::string_view authority = s.substr(0, slash);
  if (!valid_authority(authority)) return false;
  const std::size_t at = authority.rfind('@');
  p.host = at == std::string_view::npos ? authority : authority.substr(at + 1);
  p.path = slash == std::string_view::npos ? std::string_view{} : s.substr(slash);
  return true;
}

// The length of the scheme (without its ':'), or 0 when the target has none.
std::size_t scheme_length(std::string_view raw) {
  if (raw.empty() || !is_letter(static_cast<u8>(raw[0]))) return 0;
  for (std::size_t i = 1; i < raw.size(); ++i) {
    const u8 c = static_cast<u8>(raw[i]);
    if (c == ':') return i;
    if (!is_scheme_char(c)) return 0;
  }
  return 0;
}

// Every target but a CONNECT authority: asterisk, origin form and absolute form.
bool split_general(std::string_view raw, pieces& p) {
  if (raw.empty() || raw[0] == ':') return false;
  if (raw == "*") {
    p.path = raw;
    return true;
  }
  const std::size_t n = scheme_length(raw);
  if (n == 0 && raw[0] != '/') return false;
  std::string_view before;
  split_query(n == 0 ? raw : raw.substr(n + 1), before, p.raw_query);
  // Escapes are checked over all of the text before '?', so an opaque rest ("mailto:a%zz")
  // fails as a path would; the authority's own rules are stricter still.
  if (!well_escaped(before)) return false;
  if (n == 0) {
    p.path = before;  // "//x" without a scheme is a path, not an authority
    return true;
  }
  if (before.starts_with("//")) return take_authority(before.substr(2), p);
  if (before.starts_with('/')) p.path = before;
  return true;
}

// Moves the path into `storage` when it holds escapes; the view is taken once `storage` is complete.
void finish(const pieces& p, parsed_target& out, std::string& storage) {
  storage.clear();
  const bool escaped = p.path.find('%') != std::string_view::npos;
  if (escaped) decode_path(p.path, storage);
  out.path = escaped ? std::string_view(storage) : p.path;
  out.host = p.host;
  out.raw_query = p.raw_query;
}

}  // namespace

bool target_detail::parse_other_target(std::string_view method, std::string_view raw, parsed_target& out,
                                       std::string& storage) {
  out = parsed_target{};
  if (has_control_byte(raw)) return false;
  pieces p;
  if (method == "CONNECT" && !raw.starts_with('/')) {
    // A tunnel target names only where to connect: no scheme, no escape rules, and even an
    // empty target is let through (routing then finds no path for it).
    std::string_view before;
    split_query(raw, before, p.raw_query);
    if (!take_authority(before, p)) return false;
  } else if (!split_general(raw, p)) {
    return false;
  }
  finish(p, out, storage);
  return true;
}

bool valid_authority(std::string_view authority) {
  const std::size_t at = authority.rfind('@');
  if (at != std::string_view::npos && !valid_userinfo(authority.substr(0, at))) return false;
  const std::string_view hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);
  std::size_t colon;  // where the port's ':' stands, npos when there is no port
  if (hostport.starts_with('[')) {
    // An IPv6 literal holds colons of its own, so the port can only follow the last ']'.
    const std::size_t close = hostport.rfind(']');
    if (close == std::string_view::npos) return false;
    colon = close + 1 == hostport.size() ? std::string_view::npos : close + 1;
    if (colon != std::string_view::npos && hostport[colon] != ':') return false;
  } else {
    colon = hostport.rfind(':');
  }
  if (colon != std::string_view::npos && !all_digits(hostport.substr(colon + 1))) return false;
  return valid_host_bytes(hostport.substr(0, colon));
}

}  // namespace http
