// response_writer: turns what the answering code does (set fields, set a status, write body bytes)
// into the bytes of one response in the connection's out_queue: status line, header block, Date,
// Content-Length or chunked framing, Content-Type, Connection; and the decisions whether the
// connection may carry another request, and whether it ends with the lingering close if not.
//
// Threading: a writer lives in a session of one event loop and answers one request at a time, for
// whichever connection holds the session; it is used on that loop's thread only, with no locking.
// Its prepared heads (below) outlast the request.
// I/O: the writer never touches the socket and never reads body bytes: it looks at the state of the
// request body (what is left of it, whether it was closed early, a pending 100-continue) and changes
// nothing in it. When the head needs an unread request body thrown away first, finish_response()
// says so; the connection task reads the body off the wire and reports how that ended with
// body_discarded(), and the head and everything written meanwhile then go out in order.
//
// Heads: nearly every response of this server has the same head but for its Date, the writer's
// default shape (status 200, no field set by the handler, the writer's own Date, Content-Length
// and Content-Type, and a Connection field or none; an empty body has no Content-Type). The
// writer keeps such heads as prepared images, made once per variant (protocol version,
// Connection field, length, content type) by the same code that builds every other head field by
// field; a response of that shape costs a copy of its image, whose Date value is rewritten when
// the second changes.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "http/chars.hpp"
#include "http/http_date.hpp"
#include "http/request.hpp"
#include "http/request_body.hpp"
#include "server/fixed_body.hpp"
#include "server/out_queue.hpp"
#include "server/prepared_head.hpp"

namespace http {

class response_writer {
 public:
  static constexpr std::size_t buffer_size = 2048;

  // Where the heads of the default shape come from: copies of their prepared images, as the
  // server makes them, or built field by field like every other head, which only a test comparing
  // the two asks for.
  enum class default_head_source : std::uint8_t { prepared_image, built_field_by_field };

  // `dates`: the Date text of the loop the writer serves on; it outlives the writer.
  explicit response_writer(date_cache& dates,
                           default_head_source source = default_head_source::prepared_image)
      : dates_(dates), use_prepared_(source == default_head_source::prepared_image) {}

  // What the connection task must do before the response is complete.
  enum class step : std::uint8_t {
    done,          // the response is in the out_queue
    discard_body,  // throw away up to discard_limit + 1 bytes of the request body, then body_discarded()
  };

  // Starts the response to `req`. `body` and `out` belong to the connection and outlive the writer.
  // `now`: the wall clock (seconds since the epoch) as the connection's loop last read it, for Date.
  void begin(const request& req, const request_body& body, out_queue& out, std::int64_t now);

  // Replaces every value of the field with `value`; the name is stored in canonical form.
  // Fields set after the status took effect never reach the head.
  void set_header(std::string_view name, std::string_view value);
  // Whether a field (canonical name) has been set.
  bool has_header(std::string_view canonical_name) const;

  // Sets the status; only the first call has an effect. 100 <= code <= 999.
  void write_status(int code);

  // Appends body bytes (status 200 if none is set yet). Returns the bytes taken; 0 with `error` set
  // when the status allows no body or more bytes than the declared length are written. The bytes
  // are copied as needed: the caller may change them after the call.
  std::size_t write_body(std::string_view bytes);
  // The same for a fixed body: its bytes are sent from where they are (large pieces of it from its
  // file), never copied, and its content type is the one found when it was described.
  std::size_t write_body(const fixed_body& body) {
    // A handler's first write, before any status, field or other body byte: the body is only
    // noted, as take_body() notes it once it found nothing else to do; inline, so that the usual
    // handler costs one call less.
    const std::size_t n = body.bytes.size();
    if (!status_set_ && field_count_ == 0 && declared_length_ < 0 && buffer_fill_ == 0 &&
        buffered_ref_.empty() && n > 0 && n <= buffer_size) {
      status_set_ = true;
      status_ = 200;
      bytes_written_ += static_cast<std::int64_t>(n);
      buffered_ref_ = body.bytes;
      buffered_from_ = &body;
      return n;
    }
    return take_body(body.bytes, &body);
  }
  bool error() const { return error_; }

  // The unread request body is too large: the connection ends after the response.
  void mark_body_too_large();
  // The connection ends after the response, never with the lingering close, whatever is left of the
  // request body.
  void close_without_lingering();

  // Ends the response: the head (if no body byte came), the buffered body, the last chunk. The
  // connection task then flushes the out_queue.
  [[nodiscard]] step finish_response();

  // After step::discard_body: the connection task threw away (up to discard_limit + 1 bytes of) the
  // body with this outcome. Completes the response.
  void body_discarded(discard_outcome outcome);

  // Once the response is complete and the request body closed: whether the connection may carry
  // another request, as far as the response and the request body go (a failed write ends it all the
  // same).
  bool keeps_connection() const;
  // Whether a connection that ends after this response ends with the lingering close: input the
  // server did not read (a body too large to throw away, or one closed early) may still arrive.
  bool ends_lingering() const;

  // When the response just finished was the common one (the prepared image with its body in it):
  // that image, which the repeat cache may queue again for a request of the same bytes; else null.
  // It stays as it is until the writer begins another response.
  prepared_head* common_answer() const { return common_answer_; }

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
    const fixed_body* from;  // the fixed body the bytes lie in, or null
  };

  // Most responses set no field: they need no search.
  field* find(std::string_view canonical_name) {
    return field_count_ == 0 ? nullptr : find_set(canonical_name);
  }
  const field* find(std::string_view canonical_name) const {
    return field_count_ == 0 ? nullptr : find_set(canonical_name);
  }
  field* find_set(std::string_view canonical_name);
  const field* find_set(std::string_view canonical_name) const;
  std::string_view first_value(std::string_view canonical_name) const;
  std::size_t take_body(std::string_view bytes, const fixed_body* from);
  void to_framing(std::string_view piece, const fixed_body* from);
  void hold(std::string_view piece, const fixed_body* from);
  void append_body(std::string_view piece, const fixed_body* from);
  void start_head(std::string_view first_bytes, const fixed_body* from);
  void finish_head(std::string_view first, const fixed_body* from);
  void emit_piece(std::string_view piece, const fixed_body* from);
  void emit_last_chunk();
  bool write_head(std::string_view first, const fixed_body* from);
  void write_fields(out_queue& to) const;
  bool default_shape() const;
  bool finish_common_response();
  bool write_prepared_head(std::string_view first, const fixed_body* from);
  bool write_image(prepared_head& h, std::string_view first, const fixed_body* from);
  [[gnu::noinline]] void make_prepared_image(prepared_head& h);
  [[gnu::noinline]] void put_body_in_image(prepared_head& h, std::string_view body);
  [[gnu::noinline]] void refresh_date(prepared_head& h, std::int64_t now);
  void close_for_large_body();
  bool body_allowed() const { return !(status_ >= 100 && status_ < 200) && status_ != 204 && status_ != 304; }

  const request* req_ = nullptr;
  const request_body* body_ = nullptr;
  out_queue* out_ = nullptr;

  int status_ = 0;
  bool status_set_ = false;
  bool handler_done_ = false;
  bool close_after_reply_ = false;
  bool body_limit_hit_ = false;
  bool lingering_refused_ = false;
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

  // Body bytes accepted but not yet passed on: either a reference into a fixed body or a copy in
  // buffer_.
  std::string_view buffered_ref_;
  const fixed_body* buffered_from_ = nullptr;
  std::size_t buffer_fill_ = 0;
  std::array<char, buffer_size> buffer_;

  // While the head waits for a discard: its first bytes and every piece written since.
  std::string held_bytes_;
  std::vector<held_piece> held_;

  date_cache& dates_;
  std::int64_t now_ = 0;  // the wall clock for Date

  // The writer's own fields, written after the handler's in this order.
  std::string_view own_date_;
  std::string_view own_content_type_;
  std::string_view own_connection_;
  bool own_chunked_ = false;
  std::array<char, 20> length_digits_;
  std::size_t length_digits_size_ = 0;

  // Images of default-shape heads: HTTP/1.0 and 1.1 (from image_11), each without a Connection
  // field, with "keep-alive" and with "close".
  static constexpr std::size_t image_11 = 3;
  bool use_prepared_ = true;
  std::array<prepared_head, 6> prepared_;
  // The image that holds all of the response just finished, when it was the common one.
  prepared_head* common_answer_ = nullptr;
};

}  // namespace http
