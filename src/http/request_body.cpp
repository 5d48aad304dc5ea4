// The request body's state machine: what is left of it by Content-Length or chunked coding, the
// 100-continue offer, and throwing away what nobody reads, fed from the read buffer.
#include "http/request_body.hpp"

#include <algorithm>

namespace http {

void request_body::reset(const request& req) {
  *this = request_body{};
  framing_ = req.framing;
  if (framing_ == body_framing::content_length) {
    remaining_ = static_cast<std::uint64_t>(req.content_length);
    // A declared length of 0 is treated as no body, so discard() finds the end already reached.
    if (remaining_ == 0) framing_ = body_framing::none;
  }
  // Nothing is ever read from the wire for these.
  if (framing_ == body_framing::none || framing_ == body_framing::undeclared) end_reached_ = true;
}

// On entry count must not exceed limit: the stop test is for equality, and limit - count is
// unsigned and would wrap.
std::optional<discard_outcome> request_body::discard(std::string_view input, bool eof, std::uint64_t limit,
                                                     std::uint64_t& count, std::size_t& consumed) {
  consumed = 0;
  for (;;) {
    // Reaching the limit ends the read even when the body's end is right there.
    if (count == limit) return discard_outcome::limit;
    if (end_reached_) return discard_outcome::ended;
    bool progress = false;
    if (framing_ == body_framing::content_length) {
      const std::uint64_t take =
          std::min<std::uint64_t>({input.size() - consumed, remaining_, limit - count});
      consumed += take;
      remaining_ -= take;
      count += take;
      if (remaining_ == 0) end_reached_ = true;
      progress = take > 0;
    } else {
      const auto r = chunked_.feed(input.substr(consumed), limit - count, eof);
      consumed += r.consumed;
      count += r.data;
      if (r.state == chunked_decoder::status::done) end_reached_ = true;
      if (r.state == chunked_decoder::status::failed) return discard_outcome::failed;
      // Finishing counts as progress even when no byte was consumed, so the next round reports the
      // end instead of a failure at eof.
      progress = r.consumed > 0 || r.state == chunked_decoder::status::done;
    }
    if (progress) continue;
    if (eof) return discard_outcome::failed;
    // The caller keeps count across calls, while consumed covers this call alone.
    return std::nullopt;
  }
}

}  // namespace http
