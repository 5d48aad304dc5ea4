// Fuzz target for path cleaning and the redirect texts: checks their invariants on arbitrary bytes.
// Input: two bytes giving where the path ends, then the path bytes and the raw query bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>

#include "http/path.hpp"

namespace {

// Each run cleans one path, cleans the result again, then builds the target from it and the
// Location value and body from that target. Every stage is checked against the text it was made
// from, by decoding the output back or working out the expected bytes here. A condition that does
// not hold aborts the process, which the fuzzer records as a crash.
void check(bool ok) {
  if (!ok) std::abort();
}

bool literal_path_byte(unsigned char c) {
  if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~$&+,/:;=@").find(static_cast<char>(c)) != std::string_view::npos;
}

bool upper_hex(unsigned char c) { return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'F'); }

// Holds only for bytes that upper_hex accepts: 'a' would give 42.
int hex_value(unsigned char c) { return c <= '9' ? c - '0' : c - 'A' + 10; }

// The cleaned path starts with '/', holds no empty, "." or ".." element, and ends in '/' only as
// "/" or when the input did.
void check_clean_shape(std::string_view input, std::string_view out) {
  check(!out.empty() && out[0] == '/');
  check(out.find("//") == std::string_view::npos);
  // The closing slash is dropped so that it does not count as an empty last element; "/" alone
  // stays whole.
  const std::string_view inner = out.size() > 1 && out.back() == '/' ? out.substr(0, out.size() - 1) : out;
  for (std::size_t i = 1; i <= inner.size();) {
    std::size_t end = inner.find('/', i);
    if (end == std::string_view::npos) end = inner.size();
    const std::string_view element = inner.substr(i, end - i);
    check(element != "." && element != "..");
    i = end + 1;
  }
  if (out.size() > 1 && out.back() == '/') check(!input.empty() && input.back() == '/');
}

// The encoded part decodes back to the cleaned path; the rest is '?' and the raw query, verbatim.
void check_target(std::string_view cleaned, std::string_view query, std::string_view target) {
  std::string decoded;
  std::size_t i = 0;
  // Stopping at the first '?' is sound because a '?' of the path must appear as "%3F":
  // literal_path_byte refuses it bare.
  for (; i < target.size() && target[i] != '?'; ++i) {
    const auto c = static_cast<unsigned char>(target[i]);
    if (c == '%') {
      check(i + 2 < target.size());
      const auto hi = static_cast<unsigned char>(target[i + 1]);
      const auto lo = static_cast<unsigned char>(target[i + 2]);
      check(upper_hex(hi) && upper_hex(lo));
      const auto value = static_cast<unsigned char>(hex_value(hi) * 16 + hex_value(lo));
      // An escape is allowed only where it is needed: "%41" aborts, since 'A' must stand as
      // itself.
      check(!literal_path_byte(value));
      decoded.push_back(static_cast<char>(value));
      i += 2;
    } else {
      check(literal_path_byte(c));
      decoded.push_back(static_cast<char>(c));
    }
  }
  check(decoded == cleaned);
  if (query.empty()) {
    // With no query there must be no '?' either, so "/a?" aborts.
    check(i == target.size());
  } else {
    check(i < target.size() && target.substr(i + 1) == query);
  }
}

void check_location(std::string_view target, std::string_view location) {
  std::size_t j = 0;
  for (const char ch : target) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x80) {
      check(j < location.size() && location[j] == ch);
      ++j;
    } else {
      const char digits[] = "0123456789abcdef";
      // Digits are lower case here, unlike the target's own escapes: byte 0xE9 becomes "%e9". A
      // location cut short yields a shorter piece and fails the comparison, so j never passes its
      // end.
      check(location.substr(j, 3) == std::string{'%', digits[c >> 4], digits[c & 15]});
      j += 3;
    }
  }
  check(j == location.size());
}

void check_body(std::string_view target, std::string_view body) {
  constexpr std::string_view head = "<a href=\"";
  constexpr std::string_view tail = "\">Moved Permanently</a>.\n\n";
  // The size test matters because head ends and tail begins with a quote: a 34-byte body sharing
  // it would pass both other tests, and the length below would wrap.
  check(body.starts_with(head) && body.ends_with(tail) && body.size() >= head.size() + tail.size());
  const std::string_view inner = body.substr(head.size(), body.size() - head.size() - tail.size());
  check(inner.find_first_of("<>\"'") == std::string_view::npos);
  std::string unescaped;
  for (std::size_t i = 0; i < inner.size();) {
    if (inner[i] != '&') {
      unescaped.push_back(inner[i++]);
      continue;
    }
    bool matched = false;
    for (const auto& [entity, ch] : {std::pair<std::string_view, char>{"&amp;", '&'},
                                     {"&lt;", '<'},
                                     {"&gt;", '>'},
                                     {"&#34;", '"'},
                                     {"&#39;", '\''}}) {
      if (inner.substr(i).starts_with(entity)) {
        unescaped.push_back(ch);
        i += entity.size();
        matched = true;
        break;
      }
    }
    // An '&' that starts none of the five entities aborts; i has not moved, so going on would loop
    // forever.
    check(matched);
  }
  check(unescaped == target);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 2), size - 2);
  // The modulus keeps the split within 0 to rest.size(), both included, and is never zero. Bytes 5
  // and 1 give 261; with 10 bytes left, 261 % 11 = 8, so the path takes 8 bytes and the query 2.
  const std::size_t split =
      (static_cast<std::size_t>(data[0]) | static_cast<std::size_t>(data[1]) << 8) % (rest.size() + 1);
  const std::string_view path = rest.substr(0, split);
  const std::string_view query = rest.substr(split);

  std::string cleaned, again, target, location, body;
  http::clean_path(path, cleaned);
  check_clean_shape(path, cleaned);
  // Cleaning a clean path must change nothing.
  http::clean_path(cleaned, again);
  check(again == cleaned);

  http::redirect_target(cleaned, query, target);
  check_target(cleaned, query, target);
  http::location_value(target, location);
  check_location(target, location);
  http::redirect_body(target, body);
  check_body(target, body);
  return 0;
}
