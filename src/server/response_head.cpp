// The response head: the writer's own decisions (length, connection, content type, Date, framing),
// each made in one place, the head from its prepared image or field by field, and the end of the
// response, with the common response's guard in front of the same decisions.
#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstring>
#include <utility>

#include "http/chars.hpp"
#include "http/sniff.hpp"
#include "http/status_text.hpp"
#include "server/response_writer.hpp"

namespace http {
namespace {

// A field value as it goes on the wire: CR and LF become spaces, then surrounding white space goes.
std::string_view clean_value(std::string_view v, std::string& scratch) {
  if (v.find_first_of("\r\n") != std::string_view::npos) {
    scratch.assign(v);
    std::replace(scratch.begin(), scratch.end(), '\r', ' ');
    std::replace(scratch.begin(), scratch.end(), '\n', ' ');
    v = scratch;
  }
  std::size_t b = v.find_first_not_of(" \t\r\n");
  if (b == std::string_view::npos) return {};
  std::size_t e = v.find_last_not_of(" \t\r\n");
  return v.substr(b, e - b + 1);
}

}  // namespace

// The writer's own Content-Length: `size` bytes. Its digits are written with the head
// (write_fields), which an image spares.
[[gnu::always_inline]] inline void response_writer::declare_own_length(std::size_t size) {
  r_.declared_length = static_cast<std::int64_t>(size);
  r_.own_length = true;
}

// Whether the connection goes on after this response, as far as the request and the handler's
// fields tell, and the Connection field that says so.
[[gnu::always_inline]] inline void response_writer::decide_connection() {
  // HTTP/1.0 keep-alive needs a length (or no body) the peer can find the end by.
  if (r_.asks_for_keep_alive && (r_.is_head || r_.declared_length >= 0 || !body_allowed())) {
    if (!has_header("Connection")) r_.own_connection = connection_field::keep_alive;
  } else if (!r_.req->at_least_1_1() || r_.asks_to_close) {
    r_.close_after_reply = true;
  }
  if (first_value("Connection") == "close") r_.close_after_reply = true;
  // A client still waiting for "100 Continue" may yet send the body: the stream is in an unknown state.
  if (r_.body->continue_unsettled()) r_.close_after_reply = true;
}

// The writer's own Content-Type, for a body whose first bytes are `p`: none where the handler set
// one or the body is coded, else the fixed body's own (looked at once, when it was described) or
// the one detected from `p`.
[[gnu::always_inline]] inline void response_writer::choose_content_type(std::string_view p,
                                                                        const fixed_body* from) {
  if (!has_header("Content-Type") && first_value("Content-Encoding").empty() &&
      first_value("Transfer-Encoding").empty() && !p.empty())
    r_.own_content_type = from && p.data() == from->bytes.data() && p.size() == from->bytes.size()
                              ? from->content_type
                              : detect_content_type(p);
}

[[gnu::always_inline]] inline void response_writer::choose_date() {
  if (!has_header("Date")) r_.own_date = dates_.text(r_.now);
}

// Head production, first half: everything up to the unread request body.
void response_writer::start_head(std::string_view p, const fixed_body* from) {
  const request& req = *r_.req;
  const bool allowed = body_allowed();

  // Automatic length: only a body that is complete when the head goes out can be measured.
  if (r_.handler_done && first_value("Transfer-Encoding").empty() && allowed &&
      first_value("Content-Length").empty() && (!r_.is_head || !p.empty()))
    declare_own_length(p.size());
  decide_connection();
  if (req.declares_body() && !r_.close_after_reply && r_.body->unread()) {
    if (r_.body->framing() == body_framing::content_length && r_.body->remaining() >= discard_limit) {
      close_for_large_body();
    } else {
      // The head is produced with these first bytes: keep them, and later pieces, while it waits.
      held_bytes_.clear();
      held_.clear();
      hold(p, from);
      r_.head = head_state::awaiting_discard;
      return;
    }
  }
  finish_head(p, from);
}

void connection_writer::body_discarded(discard_outcome outcome) {
  switch (outcome) {
    case discard_outcome::ended:
      break;
    case discard_outcome::limit:
      close_for_large_body();
      break;
    case discard_outcome::failed:
      r_.close_after_reply = true;
      break;
  }
  const held_piece& first = held_.front();
  finish_head(first.ref ? std::string_view(first.ref, first.size)
                        : std::string_view(held_bytes_.data() + first.offset, first.size),
              first.from);
}

// Head production, second half, then the first bytes `p` and every piece held after them (when the
// head waited for a discard, held_ begins with `p`).
void response_writer::finish_head(std::string_view p, const fixed_body* from) {
  const request& req = *r_.req;
  const bool allowed = body_allowed();

  if (allowed) {
    choose_content_type(p, from);
  } else {
    if (field* f = find("Content-Length")) f->omitted = true;
    if (field* f = find("Transfer-Encoding")) f->omitted = true;
    if (r_.status == 304)
      if (field* f = find("Content-Type")) f->omitted = true;
  }
  choose_date();

  if (r_.is_head || !allowed) {
    r_.no_body = true;
  } else if (r_.declared_length >= 0) {
    // sent as it is
  } else if (req.at_least_1_1()) {
    r_.chunked = true;
    r_.own_chunked = true;
  } else {
    r_.close_after_reply = true;  // HTTP/1.0 without a length: the body ends with the connection
  }

  if (r_.close_after_reply && !has_token_boundary(first_value("Connection"), "close")) {
    if (field* f = find("Connection")) f->omitted = true;
    if (req.at_least_1_1()) r_.own_connection = connection_field::close;
  }

  const bool body_sent = write_head(p, from);
  r_.head = head_state::written;
  if (!body_sent && !p.empty()) emit_piece(p, from);
  if (!held_.empty()) {
    for (std::size_t i = 1; i < held_.size(); ++i) {
      const held_piece& h = held_[i];
      std::string_view piece =
          h.ref ? std::string_view(h.ref, h.size) : std::string_view(held_bytes_.data() + h.offset, h.size);
      if (!piece.empty()) emit_piece(piece, h.from);
    }
    held_.clear();
    held_bytes_.clear();
  }
  if (r_.finished) emit_last_chunk();
}

namespace {

// Gathers the small pieces of a head on the stack and hands them to the queue in one append, in
// order; a piece that does not fit passes straight through after what was gathered.
class head_gather {
 public:
  explicit head_gather(out_queue& q) : q_(q) {}
  head_gather(const head_gather&) = delete;
  head_gather& operator=(const head_gather&) = delete;
  void append(std::string_view s) {
    if (s.size() > sizeof buf_ - n_) {
      flush();
      if (s.size() > sizeof buf_) {
        q_.append(s);
        return;
      }
    }
    std::memcpy(buf_ + n_, s.data(), s.size());
    n_ += s.size();
  }
  void flush() {
    if (n_ > 0) q_.append({buf_, n_});
    n_ = 0;
  }

 private:
  out_queue& q_;
  std::size_t n_ = 0;
  char buf_[512];
};

}  // namespace

// A head of the default shape (see the header) comes from its image; every other head, and an
// image made again, from write_fields(). Returns whether the body `first` went out with the head.
bool response_writer::write_head(std::string_view first, const fixed_body* from) {
  const bool default_shape = r_.field_count == 0 && r_.status == 200 && !r_.own_date.empty() && r_.own_length;
  if (!use_images_ || !default_shape) {
    write_fields(*r_.out);
    return false;
  }
  return write_image_head(images_.of(r_.req->at_least_1_1(), r_.own_connection), first, from);
}

// The head from `h`, the image of this response's variant: made again for another length or
// content type, else with its Date brought up to the second.
bool response_writer::write_image_head(prepared_head& h, std::string_view first, const fixed_body* from) {
  if (!head_images::fits(h, r_.declared_length, r_.own_content_type)) {
    out_queue head;
    write_fields(head);
    head_images::make(h, head, r_.declared_length, r_.own_content_type, r_.now);
  } else if (h.date_second != r_.now) {
    h.set_date(r_.own_date, r_.now);
  }
  // The head's length is the body's: `first` is all of it.
  return head_images::queue(h, r_.no_body ? std::string_view{} : first, from, *r_.out);
}

void response_writer::write_fields(out_queue& to) const {
  head_gather out(to);
  char line[64];
  char* e = line;
  std::memcpy(e, r_.req->at_least_1_1() ? "HTTP/1.1 " : "HTTP/1.0 ", 9);
  e += 9;
  e = std::to_chars(e, e + 4, r_.status).ptr;
  std::string_view text = status_text(r_.status);
  if (text.empty()) {
    std::memcpy(e, " status code ", 13);
    e += 13;
    e = std::to_chars(e, e + 4, r_.status).ptr;
  } else {
    *e++ = ' ';
  }
  // The line is at most 30 bytes. The bound is spelled out because the compiler cannot follow
  // to_chars's end: without it, it takes the line for one that may exceed head_gather's buffer and
  // warns about the copy on that path.
  out.append({line, std::min(static_cast<std::size_t>(e - line), sizeof line)});
  if (!text.empty()) out.append(text);
  out.append("\r\n");

  if (r_.field_count > 0) {
    // Handler fields in ascending byte order of their names.
    const field* order[16];
    std::size_t n = 0;
    std::vector<const field*> many;
    const field** list = order;
    if (r_.field_count > 16) {
      many.resize(r_.field_count);
      list = many.data();
    }
    for (std::size_t i = 0; i < r_.field_count; ++i) list[n++] = &fields_[i];
    std::sort(list, list + n, [](const field* a, const field* b) { return a->name < b->name; });
    std::string scratch;
    for (std::size_t i = 0; i < n; ++i) {
      if (list[i]->omitted) continue;
      out.append(list[i]->name);
      out.append(": ");
      out.append(clean_value(list[i]->value, scratch));
      out.append("\r\n");
    }
  }

  if (!r_.own_date.empty()) {
    out.append("Date: ");
    out.append(r_.own_date);
    out.append("\r\n");
  }
  if (r_.own_length) {
    char digits[20];
    const auto [end, ec] = std::to_chars(digits, digits + sizeof digits, r_.declared_length);
    (void)ec;
    out.append("Content-Length: ");
    out.append({digits, static_cast<std::size_t>(end - digits)});
    out.append("\r\n");
  }
  if (!r_.own_content_type.empty()) {
    out.append("Content-Type: ");
    out.append(r_.own_content_type);
    out.append("\r\n");
  }
  if (r_.own_connection != connection_field::none) {
    out.append(r_.own_connection == connection_field::close ? "Connection: close" : "Connection: keep-alive");
    out.append("\r\n");
  }
  if (r_.own_chunked) out.append("Transfer-Encoding: chunked\r\n");
  out.append("\r\n");
  out.flush();
}

// The response nearly every request gets: status 200, no field set by the handler, one fixed body
// small enough to be copied, on HTTP/1.1 with the connection kept and no request body left to
// read. A guard in front of the same decisions every head takes (automatic length, connection,
// content type, Date): it lets through only responses for which they give the default shape with
// the body in the image, and skips what cannot apply to them (held pieces, chunking, framing).
// False, with nothing changed, for every other response.
bool response_writer::finish_common_response() {
  if (!use_images_ || r_.status != 200 || r_.field_count != 0 || r_.head != head_state::not_started ||
      r_.buffered_from == nullptr || r_.close_after_reply || r_.is_head || !r_.req->at_least_1_1() ||
      r_.asks_to_close || r_.body->unread() || r_.body->continue_unsettled())
    return false;
  const std::string_view p = r_.buffered_ref;
  const fixed_body& from = *r_.buffered_from;
  if (p.data() != from.bytes.data() || p.size() != from.bytes.size() || p.size() >= out_queue::copy_limit)
    return false;
  r_.handler_done = true;
  r_.finished = true;
  r_.buffered_ref = {};
  r_.buffered_from = nullptr;
  declare_own_length(p.size());
  decide_connection();
  assert(!r_.close_after_reply && r_.own_connection == connection_field::none);
  choose_content_type(p, &from);
  choose_date();
  r_.head = head_state::written;
  // What the guard let through is of the default shape, on HTTP/1.1 without a Connection field.
  prepared_head& h = images_.of(true, connection_field::none);
  if (write_image_head(h, p, &from)) {
    r_.common_answer = &h;
  } else {
    emit_piece(p, &from);
  }
  return true;
}

connection_writer::step connection_writer::finish_response() {
  if (finish_common_response()) return step::done;
  r_.handler_done = true;
  if (!r_.status_set) write_status(200);
  if (!r_.buffered_ref.empty()) {
    std::string_view piece = r_.buffered_ref;
    r_.buffered_ref = {};
    to_framing(piece, std::exchange(r_.buffered_from, nullptr));
  } else if (r_.buffer_fill > 0) {
    std::size_t n = r_.buffer_fill;
    r_.buffer_fill = 0;
    to_framing({buffer_.data(), n}, nullptr);
  }
  r_.finished = true;
  if (r_.head == head_state::not_started) {
    start_head({}, nullptr);
  } else if (r_.head == head_state::written) {
    emit_last_chunk();
  }
  return r_.head == head_state::awaiting_discard ? step::discard_body : step::done;
}
}  // namespace http
