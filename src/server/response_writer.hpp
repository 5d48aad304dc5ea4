// response_writer: turns what the answering code does (set fields, set a status, write body bytes)
// into the bytes of one response in the connection's out_queue: status line, header block, Date,
// Content-Length or chunked framing, Content-Type, Connection; and the decisions whether the
// connection may carry another request, and whether it ends with the lingering close if not.
//
// Two faces: response_writer is what a handler (and dispatch's own replies) may call;
// connection_writer adds what the connection task drives it by, in this order:
//   begin() -> the handler's calls -> finish_response() [-> body_discarded()] -> keeps_connection(),
//   ends_lingering(), common_answer().
//
// Threading: a writer lives in a session of one event loop and answers one request at a time, for
// whichever connection holds the session; it is used on that loop's thread only, with no locking.
// Its prepared heads (head_images) outlast the request.
// I/O: the writer never touches the socket and never reads body bytes: it looks at the state of the
// request body (what is left of it, whether it was closed early, a pending 100-continue) and changes
// nothing in it. When the head needs an unread request body thrown away first, finish_response()
// says so; the connection task reads the body off the wire and reports how that ended with
// body_discarded(), and the head and everything written meanwhile then go out in order.
//
// Terms. The default shape: a head of status 200, no field set by the handler, and of the
// writer's own fields Date, Content-Length, Content-Type (none for an empty body) and a Connection
// field or none; nearly every response of this server has it. A prepared image: such a head made
// once per variant and kept (head_images), so that a response of that shape costs a copy of it,
// with its Date value rewritten when the second changes. The common response: the one nearly every
// request gets (the default shape on HTTP/1.1 with the connection kept and the handler's one small
// fixed body); it goes out as its image with the body after it, and that image is what the repeat
// cache may give again (common_answer).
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
#include "server/head_images.hpp"
#include "server/out_queue.hpp"
#include "server/prepared_head.hpp"

namespace http {

class response_writer {
 public:
  static constexpr std::size_t buffer_size = 2048;

  // Replaces every value of the field with `value`; the name is stored in canonical form.
  // Fields set after the status took effect never reach the head.
  void set_header(std::string_view name, std::string_view value);
  // Whether a field (canonical name) has been set.
  bool has_header(std::string_view canonical_name) const { return find(canonical_name) != nullptr; }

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
    // noted, as take_body() notes a fixed body it finds room for; inline, so that the usual handler
    // costs one call less.
    const std::size_t n = body.bytes.size();
    if (!r_.status_set && r_.field_count == 0 && r_.buffer_fill == 0 && r_.buffered_ref.empty() && n > 0 &&
        n <= buffer_size) {
      r_.status_set = true;
      r_.status = 200;
      r_.bytes_written += static_cast<std::int64_t>(n);
      r_.buffered_ref = body.bytes;
      r_.buffered_from = &body;
      return n;
    }
    return take_body(body.bytes, &body);
  }
  bool error() const { return r_.error; }

  // The unread request body is too large: the connection ends after the response.
  void mark_body_too_large();
  // The connection ends after the response, never with the lingering close, whatever is left of the
  // request body.
  void close_without_lingering();

 protected:
  // `dates`: the Date text of the loop the writer serves on; it outlives the writer.
  response_writer(date_cache& dates, bool use_images) : dates_(dates), use_images_(use_images) {}
  ~response_writer() = default;
  response_writer(const response_writer&) = delete;
  response_writer& operator=(const response_writer&) = delete;

  enum class head_state : std::uint8_t { not_started, awaiting_discard, written };
  using connection_field = head_images::connection_field;

  // Everything one response decides, reset by assignment when the next begins.
  struct response_state {
    const request* req = nullptr;
    const request_body* body = nullptr;
    out_queue* out = nullptr;
    std::int64_t now = 0;  // the wall clock for Date

    int status = 0;
    bool status_set = false;
    bool handler_done = false;
    bool close_after_reply = false;
    bool body_limit_hit = false;
    bool lingering_refused = false;
    bool asks_for_keep_alive = false;  // HTTP/1.0 with keep-alive asked for
    bool asks_to_close = false;
    bool is_head = false;
    bool chunked = false;
    bool no_body = false;  // HEAD, or a status without body: body bytes are counted, never sent
    bool error = false;
    bool finished = false;
    head_state head = head_state::not_started;
    std::int64_t declared_length = -1;
    std::int64_t bytes_written = 0;
    std::size_t field_count = 0;  // fields_[0, field_count) are this response's

    // Body bytes accepted but not yet passed on: either a reference into a fixed body or a copy in
    // buffer_.
    std::string_view buffered_ref;
    const fixed_body* buffered_from = nullptr;
    std::size_t buffer_fill = 0;

    // The writer's own fields, written after the handler's in this order.
    std::string_view own_date;
    std::string_view own_content_type;
    connection_field own_connection = connection_field::none;
    bool own_chunked = false;
    bool own_length = false;  // a Content-Length of the writer's own, of declared_length

    // The image that holds all of the response just finished, when it was the common one.
    prepared_head* common_answer = nullptr;
  };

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
    return r_.field_count == 0 ? nullptr : find_set(canonical_name);
  }
  const field* find(std::string_view canonical_name) const {
    return r_.field_count == 0 ? nullptr : find_set(canonical_name);
  }
  field* find_set(std::string_view canonical_name);
  const field* find_set(std::string_view canonical_name) const;
  std::string_view first_value(std::string_view canonical_name) const {
    const field* f = find(canonical_name);
    return f ? std::string_view(f->value) : std::string_view{};
  }
  std::size_t take_body(std::string_view bytes, const fixed_body* from);
  void to_framing(std::string_view piece, const fixed_body* from);
  void hold(std::string_view piece, const fixed_body* from);
  void append_body(std::string_view piece, const fixed_body* from);
  void emit_piece(std::string_view piece, const fixed_body* from);
  void emit_last_chunk();
  void close_for_large_body();
  bool body_allowed() const {
    return !(r_.status >= 100 && r_.status < 200) && r_.status != 204 && r_.status != 304;
  }

  // The head's rules, each in one place: both halves of the head, and the common response's guard,
  // take them from here.
  void declare_own_length(std::size_t size);
  void decide_connection();
  void choose_content_type(std::string_view first, const fixed_body* from);
  void choose_date();
  void start_head(std::string_view first, const fixed_body* from);
  void finish_head(std::string_view first, const fixed_body* from);
  bool write_head(std::string_view first, const fixed_body* from);
  bool write_image_head(prepared_head& h, std::string_view first, const fixed_body* from);
  void write_fields(out_queue& to) const;
  bool finish_common_response();

  response_state r_;
  std::vector<field> fields_;
  std::array<char, buffer_size> buffer_;
  // While the head waits for a discard: its first bytes and every piece written since.
  std::string held_bytes_;
  std::vector<held_piece> held_;

  date_cache& dates_;
  bool use_images_;  // heads of the default shape come from head_images
  head_images images_;
};

// The writer as the connection task drives it. REQUIRES the call order above.
class connection_writer : public response_writer {
 public:
  // Where the heads of the default shape come from: copies of their prepared images, as the
  // server makes them, or built field by field like every other head, which only a test comparing
  // the two asks for.
  enum class default_head_source : std::uint8_t { prepared_image, built_field_by_field };

  explicit connection_writer(date_cache& dates,
                             default_head_source source = default_head_source::prepared_image)
      : response_writer(dates, source == default_head_source::prepared_image) {}

  // What the connection task must do before the response is complete.
  enum class step : std::uint8_t {
    done,          // the response is in the out_queue
    discard_body,  // throw away up to discard_limit + 1 bytes of the request body, then body_discarded()
  };

  // Starts the response to `req`. `body` and `out` belong to the connection and outlive the
  // response. `now`: the wall clock (seconds since the epoch) as the connection's loop last read
  // it, for Date. REQUIRES: the response before, if any, is complete.
  void begin(const request& req, const request_body& body, out_queue& out, std::int64_t now);

  // Ends the response: the head (if no body byte came), the buffered body, the last chunk. The
  // connection task then flushes the out_queue. REQUIRES: begin(), and the handler has returned.
  [[nodiscard]] step finish_response();

  // After step::discard_body: the connection task threw away (up to discard_limit + 1 bytes of) the
  // body with this outcome. Completes the response.
  void body_discarded(discard_outcome outcome);

  // Whether the connection may carry another request, as far as the response and the request body
  // go (a failed write ends it all the same). REQUIRES: the response is complete and the request
  // body closed.
  bool keeps_connection() const;
  // Whether a connection that ends after this response ends with the lingering close: input the
  // server did not read (a body too large to throw away, or one closed early) may still arrive.
  bool ends_lingering() const;

  // When the response just finished was the common one: its image, head and body, which the repeat
  // cache may queue again for a request of the same bytes; else null. It stays as it is until the
  // writer begins another response.
  prepared_head* common_answer() const { return r_.common_answer; }
};

}  // namespace http
