// Incremental reader of one request head: the request line, the field lines with their
// continuations, and every check made on the way, in the order the protocol handling needs them.
// It is a pure state machine over bytes already in memory; it never reads a socket.
#pragma once

#include <cstddef>
#include <cstdint>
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
  enum class phase : std::uint8_t { skip_wait, request_line, fields, finished };

  // The field whose lines are being read; only the kinds the later checks need keep their value.
  enum class field_kind : std::uint8_t {
    none,     // no field line yet
    skipped,  // empty name: dropped with its continuations
    other,
    host,
    connection,
    transfer_encoding,
    content_length,
    expect,
  };

  status on_line(std::string_view line);
  status on_request_line(std::string_view line);
  void start_field(std::string_view name, std::string_view value);
  void continue_field(std::string_view text);
  void end_field();
  void check_value(std::string_view value);
  status end_of_head();
  status at_eof();
  status finish(failure_kind kind, status_reason why = status_reason::none);

  request req_;
  failure_kind failure_ = failure_kind::none;
  status_reason reason_ = status_reason::none;
  bool started_ = false;

  phase phase_ = phase::request_line;
  status result_ = status::need_more;  // the final answer once phase_ is finished

  std::string line_;          // the start of a line that has not ended yet
  std::string request_line_;  // method, target and proto point here
  std::string target_storage_;
  std::string host_first_;
  std::string connection_first_;
  std::string transfer_encoding_first_;
  std::string content_length_first_;
  std::string expect_first_;
  std::string later_value_;  // a later Connection or Content-Length value, for its element or equality test

  field_kind open_field_ = field_kind::none;
  std::string* value_sink_ = nullptr;  // where the open field's value is assembled; null: not kept
  std::size_t field_count_ = 0;
  std::size_t host_count_ = 0;
  std::size_t connection_count_ = 0;
  std::size_t transfer_encoding_count_ = 0;
  std::size_t content_length_count_ = 0;
  std::size_t expect_count_ = 0;
  bool content_lengths_differ_ = false;
  status_reason field_fault_ = status_reason::none;  // the first bad field name or value seen
};

}  // namespace http
