// Fuzz target for request-head intake: an arbitrary byte stream fed whole and cut at fuzzed
// offsets must give one and the same outcome, never over-read, and never take more than given; and
// the parser that reads whole lines in place must agree with one that streams every byte, with the
// widest scans the processor has and with the narrow ones alike.
//
// Input layout: byte 0 holds flags (bit 0: the previous request was a POST; bit 1: the end of
// stream comes with the last piece instead of after it), byte 1 the number of cuts (mod 16),
// then two bytes per cut (an offset, little endian, taken modulo the stream size), then the stream.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "head_drive.hpp"
#include "http/head_parser.hpp"

namespace {

using http::head_parser;
using st = head_parser::status;

void require(bool ok) {
  if (!ok) std::abort();
}

struct outcome : head_drive::outcome {
  std::string record;  // the request fields, flattened, when the record is valid
};

bool is_token(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  });
}

// What every accepted request must satisfy, whatever its bytes: the head ended with an empty line,
// the version is one that is served, and the body framing obeys the method and version.
void check_accepted(const http::request& r, std::string_view taken) {
  require(taken.ends_with("\n\n") || taken.ends_with("\n\r\n"));
  require(is_token(r.method) && r.proto.starts_with("HTTP/"));
  require(!r.target.empty() || r.method == "CONNECT");  // a CONNECT authority may be empty
  require(r.major == 1 || (r.major == 2 && r.minor == 0 && r.method == "PRI" && r.target == "*"));
  require(r.is_preface == (r.framing == http::body_framing::undeclared));
  if (r.is_preface) require(r.method == "PRI" && r.proto == "HTTP/2.0" && r.wants_close);
  if (r.method == "HEAD") require(r.framing == http::body_framing::none);
  if (r.framing_ambiguous) require(r.wants_close);
  if (r.is_1_0()) require(r.framing != http::body_framing::chunked);
  require((r.framing == http::body_framing::content_length) == (r.content_length > 0));
  if (r.connection_has_close) require(r.wants_close);
  if (r.at_least_1_1() && !r.is_preface)
    require(r.wants_close == (r.connection_has_close || r.framing_ambiguous));
}

void require_that(bool ok, const char*) { require(ok); }

outcome drive(head_parser& p, std::string_view input, const std::vector<std::size_t>& cuts, bool after_post,
              bool eof_with_last) {
  outcome out;
  static_cast<head_drive::outcome&>(out) =
      head_drive::drive(p, input, cuts, after_post, eof_with_last, require_that);
  require(out.taken <= input.size());
  require((out.status == st::done) == (out.kind == http::failure_kind::none));
  require((out.kind == http::failure_kind::status_error) == (out.reason != http::status_reason::none));
  require(out.kind != http::failure_kind::head_too_large);  // only the caller knows the budget
  require(!(out.kind == http::failure_kind::peer_gone && out.started));
  if (out.kind == http::failure_kind::none || out.kind == http::failure_kind::expectation_failed) {
    out.record = head_drive::record_text(p.req());
    check_accepted(p.req(), input.substr(0, out.taken));
  }
  // A result is final: another feed takes nothing and repeats it.
  std::size_t consumed = 0;
  require(head_drive::feed_exact(p, "x", consumed, false, require_that) == out.status && consumed == 0);
  return out;
}

bool same(const outcome& a, const outcome& b) {
  return a.status == b.status && a.kind == b.kind && a.reason == b.reason && a.taken == b.taken &&
         a.started == b.started && a.record == b.record;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const bool after_post = (data[0] & 1) != 0;
  const bool eof_with_last = (data[0] & 2) != 0;
  std::size_t n_cuts = data[1] % 16;
  std::size_t pos = 2;
  if (size < pos + 2 * n_cuts) n_cuts = (size - pos) / 2;
  std::vector<std::uint16_t> raw_cuts;
  for (std::size_t i = 0; i < n_cuts; ++i, pos += 2)
    raw_cuts.push_back(static_cast<std::uint16_t>(data[pos] | (data[pos + 1] << 8)));
  const std::string_view input(reinterpret_cast<const char*>(data) + pos, size - pos);

  std::vector<std::size_t> cuts;
  if (!input.empty())
    for (std::uint16_t c : raw_cuts) cuts.push_back(c % input.size());
  std::sort(cuts.begin(), cuts.end());

  static head_parser whole_parser;  // kept across inputs, so reset() is exercised too
  static head_parser split_parser;
  static head_parser streaming_parser = head_parser::streaming_only();
  static head_parser narrow_parser = head_parser::narrow_scans();
  const outcome whole = drive(whole_parser, input, {}, after_post, eof_with_last);
  const outcome split = drive(split_parser, input, cuts, after_post, eof_with_last);
  const outcome streamed = drive(streaming_parser, input, {}, after_post, eof_with_last);
  require(same(whole, split));
  require(same(whole, streamed));
  require(same(whole, drive(narrow_parser, input, {}, after_post, eof_with_last)));
  require(same(whole, drive(narrow_parser, input, cuts, after_post, eof_with_last)));
  return 0;
}
