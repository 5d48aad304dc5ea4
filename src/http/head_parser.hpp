// Incremental reader of one request head: the request line, the field lines with their
// continuations, and every check made on the way, in the order the protocol handling needs them.
// It is a pure state machine over bytes already in memory; it never reads a socket.
//
// Memory: the request line is kept whole (its target is parsed, cleaned and may be echoed in a
// redirect). Field lines are never stored: each value is checked as it streams past, and the few
// fields that later steps read keep only fixed-size results (a flag, a parsed number, a short
// prefix). So the cost of a field line does not depend on its length, and a head of any number of
// fields costs the same as one of a few.
//
// Two ways through a line, one end of a head. A line that lies whole in the bytes of one feed (the
// usual case: a head arrives in one read) is read where it lies: one scan finds its end and proves
// it free of other control bytes on the way (the control bytes of 64 bytes are found at once and
// serve every line among them), the name is matched in place, and only a value that a check reads
// goes on to that check; only the request line is copied, into the parser's own room. The scans
// come in two widths (http/byte_scan.hpp): AVX2 where the processor has it, chosen once at
// start-up, and SSE2 (or 64-bit words) everywhere else, in two copies of the reader.
// A line cut by the end of a feed, and every line the in-place reader does not take as it stands (a
// continuation, a name with a byte outside the token set, no colon, a tab or another control byte,
// a CR that is not part of the line end), is read by the streaming path from its first byte, as if
// the in-place reader did not exist. Both open a field through open_field, hand its value to
// value_result and close it with end_field, and the empty line ends the head in end_of_head, where
// every head check is made: what the in-place reader adds is only how it finds a line's parts.
// The oracle: a parser made by streaming_only() reads every byte the streaming way, and
// tests/unit/head_parser_test.cpp (in_place_reader_agrees_with_streaming_path) and
// fuzz/head_parser_fuzz.cpp hold the in-place reader to its outcome, bytes taken and record, fed
// whole and cut anywhere, with the widest scans and with the narrow ones (narrow_scans()).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/field_values.hpp"
#include "http/request.hpp"

namespace http {

class head_parser {
 public:
  enum class status { need_more, done, failed };

  // The in-place reader scans with the widest scans the processor has (http/byte_scan.hpp).
  head_parser() = default;
  // A parser that reads every byte through the streaming path and never in place: the reference
  // that the tests and the fuzz target hold the server's parser against.
  static head_parser streaming_only() { return head_parser(line_reader::streaming); }
  // A parser whose in-place reader uses the scans every build target has, whatever the processor:
  // the tests and the fuzz target hold it to the same outcome as the wide one.
  static head_parser narrow_scans() { return head_parser(line_reader::narrow); }

  // Starts a new head. After a POST on the same connection, up to 4 leading CR or LF bytes are
  // skipped; to decide that, the parser waits for 4 bytes (or the end of stream) before it goes on.
  // Storage of an earlier oversized request line is given back here.
  void reset(bool after_post);
  // Gives back the storage of an oversized request line without starting a head (reset() must still
  // come before the next feed).
  void release_storage();

  // Feeds the next bytes of the stream; `eof` says no byte will follow them.
  // Sets `consumed` to the number of bytes taken. Bytes past the end of the head are never taken.
  // While waiting for the 4 bytes after a POST it may take nothing: the caller then presents the
  // same bytes again with more after them. Otherwise every byte given is taken (what a partial
  // line still needs is kept inside the parser), so the caller may drop them.
  // need_more: give more bytes (or eof). done: req() holds the request. failed: see failure().
  // A line's fault is decided when the line ends, never at its first bad byte.
  status feed(std::string_view data, std::size_t& consumed, bool eof);

  // Valid after done (and after failed with expectation_failed); views live until the next reset().
  const request& req() const { return req_; }
  failure_kind failure() const { return failure_; }
  status_reason reason() const { return reason_; }

  // A byte of the request line has been taken (after any skipped CR/LF).
  bool started() const { return started_; }

  // The first Host value is kept up to this many bytes for the record; no host name is longer.
  static constexpr std::size_t host_keep = 255;

 private:
  // How whole lines are read: by the streaming path alone, or in place with one of the two widths
  // of scans.
  enum class line_reader : std::uint8_t { streaming, narrow, wide };
  explicit head_parser(line_reader reader) : reader_(reader) {}
  static line_reader widest_reader();

  enum class phase : std::uint8_t { skip_wait, request_line, fields, finished };

  // Where the current field line stands.
  enum class line_state : std::uint8_t {
    start,       // no byte of the line yet
    name,        // before the colon
    value_lead,  // blanks after the colon or at the start of a continuation
    value,       // the value's text; trailing blanks are held back until more text follows
    bad,         // a continuation with no field to continue: malformed once the line ends
  };

  // The field whose lines are being read; only the kinds from host on keep a result, and only
  // those from connection on have work left when their value ends.
  enum class field_kind : std::uint8_t {
    none,     // no field line yet, or between fields
    skipped,  // empty name: dropped with its continuations, unchecked
    other,
    host,
    transfer_encoding,
    connection,
    content_length,
    expect,
  };

  // The longest field name that is told apart: "Transfer-Encoding".
  static constexpr std::size_t name_keep = 17;

  // A request line read in place is copied here when it fits (nearly all do); a longer one goes to
  // request_line_. Either way the record never points into the caller's bytes.
  static constexpr std::size_t short_line_keep = 256;

  // No byte of the current line has been taken yet.
  bool at_line_start() const {
    return !held_cr_ && line_ == line_state::start &&
           (phase_ != phase::request_line || request_line_.empty());
  }
  // The in-place reader: takes the lines from data[pos] on that lie whole in `data` and that it
  // reads as they stand, up to the end of the head or the first line it leaves to the streaming
  // path. Returns the position after the last line taken (pos when none) and sets `s` to the
  // status of the last step.
  std::size_t read_in_place(std::string_view data, std::size_t pos, status& s);  // with reader_'s scans
  template <class Scan>
  std::size_t read_lines(std::string_view data, std::size_t pos, status& s);
  std::size_t read_in_place_narrow(std::string_view data, std::size_t pos, status& s);
  std::size_t read_in_place_wide(std::string_view data, std::size_t pos, status& s);
  status feed_on(std::string_view data, std::size_t pos, std::size_t& consumed, bool eof,
                 bool in_place_tried);
  void line_bytes(std::string_view piece);
  status line_end();
  void field_bytes(std::string_view piece);
  status on_request_line(std::string_view line, bool free_of_controls, const char* scan,
                         std::size_t readable);
  static field_kind known_field(std::string_view name);
  void start_field(std::string_view name);  // the name's first name_keep bytes; name_len_ has its length
  void open_field(field_kind kind);         // the field a line starts, with what its kind keeps
  void value_bytes(std::string_view text);
  template <class Scan>
  void value_result(std::string_view text);  // value_bytes without the control-byte check
  void end_field();
  status end_of_head();
  failure_kind read_framing();
  status finish(failure_kind kind, status_reason why = status_reason::none);

  line_reader reader_ = widest_reader();  // whole lines are read where they lie (see the top of this file)
  request req_;
  failure_kind failure_ = failure_kind::none;
  status_reason reason_ = status_reason::none;
  bool started_ = false;

  phase phase_ = phase::request_line;
  status result_ = status::need_more;  // the final answer once phase_ is finished
  bool held_cr_ = false;               // the last byte given was a CR that may end its line

  std::string request_line_;  // method, target and proto point here or into short_line_
  char short_line_[short_line_keep];
  std::string target_storage_;

  line_state line_ = line_state::start;
  bool pending_blank_ = false;  // blanks after the value's text so far (dropped if the line ends)
  char name_[name_keep] = {};   // the first bytes of a name cut by a piece's end
  std::size_t name_len_ = 0;
  bool name_is_token_ = true;

  field_kind open_field_ = field_kind::none;
  bool open_first_ = false;  // the open field is the first of its name
  std::size_t field_count_ = 0;
  std::size_t host_count_ = 0;
  std::size_t connection_count_ = 0;
  std::size_t transfer_encoding_count_ = 0;
  std::size_t content_length_count_ = 0;
  std::size_t expect_count_ = 0;

  char host_[host_keep] = {};  // the first Host value's first bytes
  std::size_t host_len_ = 0;
  bool host_valid_ = true;  // every byte of the first Host value is a host-field byte
  token_scan connection_tokens_{"close", "keep-alive"};
  framing_value transfer_encoding_first_;
  framing_value content_length_first_;
  framing_value content_length_later_;
  bool content_lengths_differ_ = false;
  token_scan expect_tokens_{"100-continue"};  // fed the first Expect value only
  bool expect_nonempty_ = false;
  status_reason field_fault_ = status_reason::none;  // the first bad field name or value seen
};

}  // namespace http
