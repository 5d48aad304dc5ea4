// Path cleaning and the texts of the canonical-path redirect: target, Location value and link body.
#include "http/path.hpp"

#include "http/chars.hpp"

namespace http {

namespace {

// Bytes that a path may carry unescaped in a redirect target; everything else, '?' and '#' included,
// would change how the peer splits the target, so it is escaped.
inline constexpr auto path_literal_table = detail::make_class("-._~$&+,/:;=@", true);

constexpr char upper_hex[] = "0123456789ABCDEF";
constexpr char lower_hex[] = "0123456789abcdef";

void append_escape(std::string& out, unsigned char c, const char* digits) {
  out.push_back('%');
  out.push_back(digits[c >> 4]);
  out.push_back(digits[c & 0x0f]);
}

// Drops the last element of `out`, which holds "/" or "/e1/.../en" (no trailing slash).
// Scans back only over the bytes of the dropped element, so the cleaning stays linear overall.
void drop_last_element(std::string& out) {
  const std::size_t slash = out.rfind('/');
  out.resize(slash == 0 ? 1 : slash);
}

// The five bytes that could end the attribute value or open markup inside the link.
constexpr std::string_view html_entity(char ch) {
  switch (ch) {
    case '&':
      return "&amp;";
    case '<':
      return "&lt;";
    case '>':
      return "&gt;";
    case '"':
      return "&#34;";
    case '\'':
      return "&#39;";
    default:
      return {};
  }
}

}  // namespace

void clean_path(std::string_view path, std::string& out) {
  out.clear();
  out.reserve(path.size() + 1);
  out.push_back('/');
  // Because the result is rooted, a ".." can always consume its predecessor or, at the root,
  // vanish; so `out` never holds a ".." element and one left-to-right pass reaches the fixed point.
  std::size_t i = 0;
  while (i < path.size()) {
    if (path[i] == '/') {
      ++i;
      continue;
    }
    std::size_t end = path.find('/', i);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view element = path.substr(i, end - i);
    i = end;
    if (element == ".") continue;
    if (element == "..") {
      drop_last_element(out);
      continue;
    }
    if (out.size() > 1) out.push_back('/');
    out.append(element);
  }
  // A trailing slash names a directory and survives; a final "." or ".." does not add one.
  if (!path.empty() && path.back() == '/' && out.size() > 1) out.push_back('/');
}

void redirect_target(std::string_view cleaned_path, std::string_view raw_query, std::string& out) {
  out.clear();
  for (const char ch : cleaned_path) {
    const auto c = static_cast<unsigned char>(ch);
    if (path_literal_table[c])
      out.push_back(ch);
    else
      append_escape(out, c, upper_hex);
  }
  // The query is carried over as received: it was never decoded, so it needs no re-encoding.
  if (!raw_query.empty()) {
    out.push_back('?');
    out.append(raw_query);
  }
}

void location_value(std::string_view target, std::string& out) {
  out.clear();
  // Only the raw query can still hold such bytes; a header value must stay ASCII.
  for (const char ch : target) {
    const auto c = static_cast<unsigned char>(ch);
    if (c >= 0x80)
      append_escape(out, c, lower_hex);
    else
      out.push_back(ch);
  }
}

void redirect_body(std::string_view target, std::string& out) {
  out.assign("<a href=\"");
  for (const char ch : target) {
    const std::string_view entity = html_entity(ch);
    if (entity.empty())
      out.push_back(ch);
    else
      out.append(entity);
  }
  out.append("\">Moved Permanently</a>.\n\n");
}

}  // namespace http
