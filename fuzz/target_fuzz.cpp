// Fuzz target for the request-target rules: arbitrary targets under GET or CONNECT, checked for
// memory safety and for the promises parse_target makes about the views it returns; a target free
// of control bytes read as one known to be (with bytes after it that may be read, as the head
// parser's copy of a request line has) must give the same answer.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "http/target.hpp"

namespace {

bool inside(std::string_view part, std::string_view whole) {
  return part.empty() ||
         (part.data() >= whole.data() && part.data() + part.size() <= whole.data() + whole.size());
}

bool is_suffix(std::string_view part, std::string_view whole) {
  return part.empty() || (inside(part, whole) && part.data() + part.size() == whole.data() + whole.size());
}

bool has_control_byte(std::string_view s) {
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) return true;
  }
  return false;
}

void check(bool ok) {
  if (!ok) std::abort();
}

// An origin-form target ("/path?query"): no authority, the query is the raw text after the
// first '?', and a path without escapes is taken as it stands.
void check_origin_form(std::string_view raw, const http::parsed_target& out) {
  check(out.host.empty());
  const std::size_t q = raw.find('?');
  const std::string_view path = raw.substr(0, q);
  check(q == std::string_view::npos ? out.raw_query.empty() : out.raw_query == raw.substr(q + 1));
  check(!out.path.empty() && out.path[0] == '/');
  if (path.find('%') == std::string_view::npos) check(out.path == path);
}

}  // namespace

// The first byte picks the method (its low bit: CONNECT or GET); the rest is the target, copied
// into a block of exactly its size so that any read past its end is caught.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view method = (data[0] & 1) ? "CONNECT" : "GET";
  const std::size_t n = size - 1;
  std::unique_ptr<char[]> bytes(new char[n ? n : 1]);
  if (n) std::memcpy(bytes.get(), data + 1, n);
  const std::string_view raw(bytes.get(), n);

  http::parsed_target out;
  std::string storage;
  if (http::parse_target(method, raw, out, storage)) {
    check(!has_control_byte(raw));
    check(inside(out.path, raw) || inside(out.path, storage));
    check(inside(out.host, raw));
    check(is_suffix(out.raw_query, raw));
    check(out.path.size() <= raw.size());  // decoding only shrinks
    if (raw.starts_with('/')) check_origin_form(raw, out);
  }
  if (!has_control_byte(raw)) {
    // The same bytes with 16 more after them, of every kind the scans look for.
    std::unique_ptr<char[]> roomy(new char[n + 16]);
    if (n) std::memcpy(roomy.get(), raw.data(), n);
    std::memcpy(roomy.get() + n, "? %/ \x01\x7f%?a?%\t\r\n ", 16);
    const std::string_view same(roomy.get(), n);
    http::parsed_target known;
    std::string known_storage;
    for (const std::size_t readable : {n, n + 16}) {
      const bool ok = http::parse_target(method, same, known, known_storage, true, readable, same.data());
      check(ok == http::parse_target(method, raw, out, storage));
      if (!ok) continue;
      check(known.host == out.host && known.path == out.path && known.raw_query == out.raw_query);
    }
  }
  (void)http::valid_authority(raw);
  return 0;
}
