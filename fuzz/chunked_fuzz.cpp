// Fuzz target for the chunked body decoder: a body cut at fuzzed points and fed as a connection feeds
// it, under fuzzed data limits, must decode exactly as the body fed whole, within its declared sizes.
// Input: two bytes that seed the cuts and the limits, then the body.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>

#include "dice.hpp"
#include "http/chars.hpp"
#include "http/chunked.hpp"

namespace {

using http::chunked_decoder;
using status = chunked_decoder::status;

constexpr std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t read_buffer = 4096;

void check(bool ok) {
  if (!ok) std::abort();
}

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > unlimited - b ? unlimited : a + b;
}

// An upper bound on the data of `body`: the sizes of all size lines found by skipping from one to
// the next, with no checks of line length or of the CR LF after data (both only stop a decoder sooner).
std::uint64_t declared_sizes(std::string_view body) {
  std::uint64_t sum = 0;
  std::size_t pos = 0;
  while (pos < body.size()) {
    const std::size_t lf = body.find('\n', pos);
    if (lf == std::string_view::npos) break;
    std::string_view line = body.substr(pos, lf - pos);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
      line.remove_suffix(1);
    line = line.substr(0, line.find(';'));
    if (line.size() > 16) break;
    std::uint64_t size = 0;
    for (char c : line) {
      if (!http::is_hex_digit(static_cast<unsigned char>(c))) return sum;
      size = size << 4 | static_cast<std::uint64_t>(http::hex_value(static_cast<unsigned char>(c)));
    }
    sum = saturating_add(sum, size);
    if (size == 0 || size > body.size()) break;
    pos = lf + 1 + static_cast<std::size_t>(size) + 2;
  }
  return sum;
}

struct outcome {
  status state;
  std::size_t consumed;
  std::uint64_t data;
};

// Feeds `body` in pieces into a buffer of the connection's size, with fresh limits on each feed.
outcome feed_split(std::string_view body, dice& d, bool limited) {
  chunked_decoder dec;
  std::string pending;
  std::size_t pos = 0;
  outcome total{status::need_more, 0, 0};
  for (;;) {
    const std::size_t piece = (d.next() & 7) == 0 ? read_buffer : 1 + d.next() % 64;
    const std::size_t n = std::min({piece, read_buffer - pending.size(), body.size() - pos});
    pending.append(body.substr(pos, n));
    pos += n;
    const bool eof = pos == body.size();
    const std::uint64_t budget = limited ? 1 + d.next() % 300 : unlimited;

    const auto r = dec.feed(pending, budget, eof);
    check(r.consumed <= pending.size());
    check(r.data <= r.consumed && r.data <= budget);
    pending.erase(0, r.consumed);
    total = {r.state, total.consumed + r.consumed, total.data + r.data};
    if (r.state != status::need_more) return total;
    // Waiting is only sound while more bytes can come and fit, or when the limit stopped it.
    if (r.data < budget) check(!eof && pending.size() < read_buffer);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const std::string_view body(reinterpret_cast<const char*>(data) + 2, size - 2);

  chunked_decoder whole_dec;
  const auto whole = whole_dec.feed(body, unlimited, true);
  check(whole.consumed <= body.size());
  check(whole.state != status::need_more);
  check(whole.data <= declared_sizes(body));

  // A later feed after the end takes nothing.
  const auto again = whole_dec.feed(body.substr(whole.consumed), unlimited, true);
  check(again.state == whole.state && again.consumed == 0 && again.data == 0);

  dice d{(static_cast<std::uint32_t>(data[0]) << 8 | data[1]) * 2654435761u | 1u};
  for (const bool limited : {false, true}) {
    const outcome split = feed_split(body, d, limited);
    check(split.state == whole.state);
    check(split.data == whole.data);
    check(split.consumed == whole.consumed);
  }
  return 0;
}
