// The request body as its connection reads it: how it is framed, how much of it is left, and the
// wrapper of a pending "100-continue" expectation. The connection task owns it and reads the body
// off the wire through it; the response writer only looks at it.
//
// The body is never kept: this server's handler does not read it, so what arrives is thrown away,
// within limits, to keep the connection usable for the next request.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

#include "http/chunked.hpp"
#include "http/request.hpp"

namespace http {

// An unread body of more than this many bytes is "too large" to throw away: the connection ends
// instead of reading it.
inline constexpr std::uint64_t discard_limit = 262144;

// How throwing away the body ended.
enum class discard_outcome : std::uint8_t {
  ended,   // the body ended cleanly within the limit
  limit,   // the limit was reached (also when the body's end came right there)
  failed,  // the stream ended inside the body, or a chunk was malformed
};

class request_body {
 public:
  // Starts the body of `req`.
  void reset(const request& req);

  // Throws away body bytes from the front of `input` (the connection's buffered input) while the
  // body lasts and `count` is below `limit`; `count` grows by the body bytes taken (for a chunked
  // body: decoded bytes). `eof`: nothing follows `input`. Sets `consumed` to the bytes of `input`
  // taken. Returns the outcome once there is one; nothing: more input is needed.
  std::optional<discard_outcome> discard(std::string_view input, bool eof, std::uint64_t limit,
                                         std::uint64_t& count, std::size_t& consumed);

  body_framing framing() const { return framing_; }
  // Content-Length bodies: the bytes not yet taken.
  std::uint64_t remaining() const { return remaining_; }
  // Some of the body may still be on the wire: its end has not been read and it was not given up.
  bool unread() const { return !end_reached_ && !closed_; }

  // No more of it will be read; `early`: with bytes of it possibly left on the wire.
  void close(bool early = false) {
    closed_ = true;
    closed_early_ = closed_early_ || early;
  }
  bool closed_early() const { return closed_early_; }

  // The wrapper of a pending "100-continue" expectation: the first read of the body through it
  // sends the interim reply, as long as the offer stands.
  void wrap_for_continue() { continue_wrapped_ = continue_offered_ = true; }
  // Takes up the offer: true once, if it stands; the caller then sends the interim reply.
  bool take_continue_offer() {
    const bool offered = continue_offered_;
    continue_offered_ = false;
    return offered;
  }
  // The response is on its way: reading the body never sends the interim reply any more.
  void withdraw_continue_offer() { continue_offered_ = false; }
  // A read through the wrapper met the body's end.
  void saw_end_through_wrapper() { continue_saw_end_ = true; }
  // The peer may still be waiting for "100 Continue" before it sends the body: the stream is in an
  // unknown state after the response.
  bool continue_unsettled() const { return continue_wrapped_ && !continue_saw_end_; }

 private:
  body_framing framing_ = body_framing::none;
  std::uint64_t remaining_ = 0;
  bool end_reached_ = false;
  bool closed_ = false;
  bool closed_early_ = false;
  bool continue_wrapped_ = false;
  bool continue_offered_ = false;
  bool continue_saw_end_ = false;
  chunked_decoder chunked_;
};

}  // namespace http
