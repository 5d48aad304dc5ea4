// Feeding a request head to the head parser the way the connection loop does, for the parser's
// tests and its fuzz target: the stream arrives in pieces, the bytes not taken are presented again
// in front of the next piece, and each window lies in a heap block of exactly its size, so that a
// read past it faults under AddressSanitizer.
#pragma once

#include <cstddef>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/head_parser.hpp"

namespace head_drive {

// Every field of a request record in one text, so that two records compare as two strings.
inline std::string record_text(const http::request& r) {
  std::string out;
  for (std::string_view s : {r.method, r.target, r.proto, r.url.host, r.url.path, r.url.raw_query, r.host}) {
    out += std::to_string(s.size());
    out += ':';
    out += s;
  }
  out += std::to_string(r.major) + '.' + std::to_string(r.minor) + ' ' + std::to_string(r.content_length);
  for (bool b :
       {r.connection_has_close, r.connection_has_keep_alive, r.connection_first_close,
        r.connection_first_keep_alive, r.expect_continue, r.wants_close, r.is_preface, r.framing_ambiguous})
    out += b ? '1' : '0';
  out += static_cast<char>('0' + static_cast<int>(r.framing));
  return out;
}

struct outcome {
  http::head_parser::status status = http::head_parser::status::need_more;
  http::failure_kind kind = http::failure_kind::none;
  http::status_reason reason = http::status_reason::none;
  std::size_t taken = 0;
  bool started = false;
};

// One feed of `window`, copied into a block of exactly its size. `consumed` is set to a value the
// parser must overwrite; `check` is told when the parser takes more than it was given.
template <class Check>
http::head_parser::status feed_exact(http::head_parser& p, std::string_view window, std::size_t& consumed,
                                     bool eof, Check&& check) {
  std::unique_ptr<char[]> copy(new char[window.size() + 1]);
  if (!window.empty()) std::memcpy(copy.get(), window.data(), window.size());
  consumed = window.size() + 1;
  const auto s = p.feed(std::string_view(copy.get(), window.size()), consumed, eof);
  check(consumed <= window.size(), "took more bytes than it was given");
  if (consumed > window.size()) consumed = window.size();
  return s;
}

// Feeds `input` in pieces that end at `cuts` (ascending offsets). The end of stream comes with the
// last piece (`eof_with_last`) or after it. `check(ok, what)` is told of every broken contract. The
// input lives only in here, so views into it dangle afterwards.
template <class Check>
outcome drive(http::head_parser& p, std::string_view input, const std::vector<std::size_t>& cuts,
              bool after_post, bool eof_with_last, Check&& check) {
  using st = http::head_parser::status;
  p.reset(after_post);
  std::string window;
  outcome out;
  std::size_t from = 0;
  for (std::size_t i = 0; i <= cuts.size() && out.status == st::need_more; ++i) {
    const std::size_t to = i < cuts.size() ? cuts[i] : input.size();
    window.append(input.substr(from, to - from));
    from = to;
    const bool eof = eof_with_last && i == cuts.size();
    std::size_t consumed = 0;
    out.status = feed_exact(p, window, consumed, eof, check);
    window.erase(0, consumed);
    out.taken += consumed;
    check(!(eof && out.status == st::need_more), "asked for more at the end of stream");
  }
  if (out.status == st::need_more) {
    std::size_t consumed = 0;
    out.status = feed_exact(p, window, consumed, true, check);
    out.taken += consumed;
    check(out.status != st::need_more, "asked for more at the end of stream");
  }
  out.kind = p.failure();
  out.reason = p.reason();
  out.started = p.started();
  return out;
}

}  // namespace head_drive
