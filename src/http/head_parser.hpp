// Incremental reader of one request head: the request line, the field lines with their
// continuations, and every check made on the way, in the order the protocol handling needs them.
// It is a pure state machine over bytes already in memory; it never reads a socket.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "http/request.hpp"

namespace http {

class head_parser {
 public:
  enum class status { need_more, done, failed };

  // Starts a new head. After a POST on the same connection, up to 4 leading CR or LF bytes are
  // skipped; to decide that, the parser waits for 4 bytes (or the end of stream) before it goes on.
  void reset(bool after_post);

  // Feeds the next bytes of the stream; `eof` says no byte will follow them.
  // Sets `consumed` to the number of bytes taken. Bytes past the end of the head are never taken.
  // While waiting for the 4 bytes after a POST it may take nothing: the caller then presents the
  // same bytes again with more after them. Otherwise every byte given is taken (partial lines are
  // kept inside the parser), so the caller may drop them.
  // need_more: give more bytes (or eof). done: req() holds the request. failed: see failure().
  status feed(std::string_view data, std::size_t& consumed, bool eof);

  // Valid after done (and after failed with expectation_failed); views live until the next reset().
  const request& req() const { return req_; }
  failure_kind failure() const { return failure_; }
  status_reason reason() const { return reason_; }

  // A byte of the request line has been taken (after any skipped CR/LF).
  bool started() const { return started_; }

 private:
  request req_;
  failure_kind failure_ = failure_kind::none;
  status_reason reason_ = status_reason::none;
  bool started_ = false;
};

}  // namespace http
