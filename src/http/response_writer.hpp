// response_writer: turns what the answering code does (set fields, set a status, write body bytes)
// into the bytes of one response in the connection's out_queue: status line, header block, Date,
// Content-Length or chunked framing, Content-Type, Connection, and the decision whether the
// connection may carry another request.
//
// Threading: one writer belongs to one request on one connection task; no locking.
// I/O: the writer never touches the socket. When the head needs an unread request body thrown away
// first, it waits (needs_discard()); the connection task reads the body off the wire and calls
// complete_discard(), and the head and everything written meanwhile then go out in order.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/chars.hpp"
#include "http/out_queue.hpp"
#include "http/request.hpp"

namespace http {

// The request body as the connection tracks it. The writer reads it and updates it.
struct body_state {
  body_framing framing = body_framing::none;
  std::uint64_t remaining = 0;  // Content-Length bodies: bytes not yet consumed
  bool end_reached = false;     // the body's end (and for chunked bodies its trailer) has been read
  bool closed = false;          // no more of it will be read
  bool closed_early = false;    // closed with bytes of it possibly left on the wire
  // The wrapper for a pending "100-continue" expectation.
  bool continue_wrapped = false;
  bool continue_permitted = false;  // reading the body may still send the interim reply
  bool continue_saw_end = false;    // a read through the wrapper met the body's end

  void reset(const request& req);
};

// How throwing away the unread body ended.
enum class discard_outcome : std::uint8_t {
  ended,   // the body ended cleanly within the limit
  limit,   // the limit was reached
  failed,  // a read failed, the stream ended inside the body, or a chunk was malformed
};

class response_writer {
 public:
  // Bytes beyond this many unread ones make an unread request body "too large" to throw away.
  static constexpr std::uint64_t discard_limit = 262144;
  static constexpr std::size_t buffer_size = 2048;

  // Starts the response to `req`. `body` and `out` belong to the connection and outlive the writer.
  void begin(const request& req, body_state& body, out_queue& out);

  // Replaces every value of the field with `value`; the name is stored in canonical form.
  // Fields set after the status took effect never reach the head.
  void set_header(std::string_view name, std::string_view value);
  // Whether a field (canonical name) has been set.
  bool has_header(std::string_view canonical_name) const;

  // Sets the status; only the first call has an effect. 100 <= code <= 999.
  void write_status(int code);

  // Appends body bytes (status 200 if none is set yet). Returns the bytes taken; 0 with `error` set
  // when the status allows no body or more bytes than the declared length are written.
  // `outlives_connection`: the bytes stay valid and unchanged for the life of the process, so large
  // ones are sent from where they are instead of being copied.
  std::size_t write_body(std::string_view bytes, bool outlives_connection = false);
  bool error() const { return error_; }

  // The unread request body is too large: the connection ends after the response.
  void mark_body_too_large();

  // Ends the response: the head (if no body byte came), the buffered body, the last chunk. The
  // connection task then flushes the out_queue.
  void finish_response();

  // Head production is waiting for the unread request body to be thrown away.
  bool needs_discard() const { return head_ == head_state::awaiting_discard; }
  // The connection task threw away (up to discard_limit + 1 bytes of) the body with this outcome.
  void complete_discard(discard_outcome outcome);

  bool close_after_reply() const { return close_after_reply_; }
  bool body_limit_hit() const { return body_limit_hit_; }
  int status() const { return status_; }
  std::int64_t declared_length() const { return declared_length_; }
  std::int64_t bytes_written() const { return bytes_written_; }
  bool body_allowed() const { return body_allowed_for(status_); }
  static bool body_allowed_for(int code) { return !(code >= 100 && code < 200) && code != 204 && code != 304; }

 private:
  enum class head_state : std::uint8_t { not_started, awaiting_discard, written };
  struct field {
    std::string name;
    std::string value;
    bool omitted = false;  // taken out of the head by the writer's own rules
  };
  struct held_piece {
    const char* ref;  // null: the bytes are in held_bytes_ at `offset`
    std::size_t offset;
    std::size_t size;
    bool stable;
  };

  field* find(std::string_view canonical_name);
  const field* find(std::string_view canonical_name) const;
  std::string_view first_value(std::string_view canonical_name) const;
  void to_framing(std::string_view piece, bool stable);
  void start_head(std::string_view first_bytes, bool stable);
  void finish_head();
  void emit_piece(std::string_view piece, bool stable);
  void emit_last_chunk();
  void write_head();

  const request* req_ = nullptr;
  body_state* body_ = nullptr;
  out_queue* out_ = nullptr;

  int status_ = 0;
  bool status_set_ = false;
  bool handler_done_ = false;
  bool close_after_reply_ = false;
  bool body_limit_hit_ = false;
  bool asks_for_keep_alive_ = false;
  bool asks_to_close_ = false;
  bool is_head_ = false;
  bool chunked_ = false;
  bool no_body_ = false;
  bool error_ = false;
  bool finished_ = false;
  head_state head_ = head_state::not_started;
  std::int64_t declared_length_ = -1;
  std::int64_t bytes_written_ = 0;

  std::vector<field> fields_;
  std::size_t field_count_ = 0;

  // Body bytes accepted but not yet passed on: either a reference to the caller's stable bytes or a
  // copy in buffer_.
  std::string_view buffered_ref_;
  std::size_t buffer_fill_ = 0;
  std::array<char, buffer_size> buffer_;

  // While the head waits for a discard: its first bytes and every piece written since.
  std::string held_bytes_;
  std::vector<held_piece> held_;

  // The system's own fields, written after the handler's in this order.
  std::string_view extra_date_;
  std::string_view extra_content_type_;
  std::string_view extra_connection_;
  bool extra_chunked_ = false;
  std::array<char, 20> length_digits_;
  std::size_t length_digits_size_ = 0;
};

}  // namespace http
