// The response writer's intake: the fields, the status and the body bytes a handler gives, and the
// framing of body pieces once the head is out (response_head.cpp makes the head).
#include "server/response_writer.hpp"

#include <cassert>
#include <charconv>
#include <cstring>

#include "http/chars.hpp"

namespace http {
namespace {

void canonicalize(std::string& name) {
  if (!is_token(name)) return;  // a name with other bytes stays as given
  bool upper = true;
  for (char& c : name) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    upper = c == '-';
  }
}

}  // namespace

void connection_writer::begin(const request& req, const request_body& body, out_queue& out,
                              std::int64_t now) {
  r_ = response_state{};
  r_.req = &req;
  r_.body = &body;
  r_.out = &out;
  r_.now = now;
  r_.close_after_reply = req.is_preface;
  r_.is_head = is_text(req.method, "HEAD");
  r_.asks_for_keep_alive = req.is_1_0() && req.connection_first_keep_alive && !req.framing_ambiguous;
  r_.asks_to_close = (req.is_1_0() && !req.connection_has_keep_alive) || req.connection_has_close ||
                     req.connection_first_close || req.is_preface || req.framing_ambiguous;
  held_bytes_.clear();
  held_.clear();
}

response_writer::field* response_writer::find_set(std::string_view name) {
  for (std::size_t i = 0; i < r_.field_count; ++i)
    if (fields_[i].name == name) return &fields_[i];
  return nullptr;
}

const response_writer::field* response_writer::find_set(std::string_view name) const {
  for (std::size_t i = 0; i < r_.field_count; ++i)
    if (fields_[i].name == name) return &fields_[i];
  return nullptr;
}

void response_writer::set_header(std::string_view name, std::string_view value) {
  // The head is built from the fields as they stood when the status was set.
  if (r_.status_set) return;
  if (r_.field_count == fields_.size()) fields_.emplace_back();
  field& slot = fields_[r_.field_count];
  slot.name.assign(name);
  canonicalize(slot.name);
  if (field* f = find(slot.name)) {
    f->value.assign(value);
    return;
  }
  slot.value.assign(value);
  slot.omitted = false;
  ++r_.field_count;
}

void response_writer::write_status(int code) {
  assert(code >= 100 && code <= 999);  // the status line has room for three digits
  if (r_.status_set) return;
  r_.status_set = true;
  r_.status = code;
  std::string_view cl = first_value("Content-Length");
  if (!cl.empty()) {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
    if (ec == std::errc() && end == cl.data() + cl.size() && n >= 0 && cl[0] != '-' && cl[0] != '+')
      r_.declared_length = n;
  }
}

std::size_t response_writer::write_body(std::string_view bytes) { return take_body(bytes, nullptr); }

std::size_t response_writer::take_body(std::string_view bytes, const fixed_body* from) {
  if (!r_.status_set) write_status(200);
  if (bytes.empty()) return 0;
  if (!body_allowed()) {
    r_.error = true;
    return 0;
  }
  r_.bytes_written += static_cast<std::int64_t>(bytes.size());
  if (r_.declared_length >= 0 && r_.bytes_written > r_.declared_length) {
    r_.error = true;
    return 0;
  }
  std::size_t taken = bytes.size();

  // A lone reference fits without a copy; a second write copies it into the buffer first.
  if (!r_.buffered_ref.empty()) {
    std::memcpy(buffer_.data(), r_.buffered_ref.data(), r_.buffered_ref.size());
    r_.buffer_fill = r_.buffered_ref.size();
    r_.buffered_ref = {};
    r_.buffered_from = nullptr;
  }
  while (bytes.size() > buffer_size - r_.buffer_fill) {
    if (r_.buffer_fill == 0) {
      to_framing(bytes, from);
      return taken;
    }
    std::size_t room = buffer_size - r_.buffer_fill;
    std::memcpy(buffer_.data() + r_.buffer_fill, bytes.data(), room);
    bytes.remove_prefix(room);
    r_.buffer_fill = 0;
    to_framing({buffer_.data(), buffer_size}, nullptr);
  }
  if (r_.buffer_fill == 0 && from != nullptr) {
    r_.buffered_ref = bytes;
    r_.buffered_from = from;
  } else {
    std::memcpy(buffer_.data() + r_.buffer_fill, bytes.data(), bytes.size());
    r_.buffer_fill += bytes.size();
  }
  return taken;
}

void response_writer::mark_body_too_large() {
  r_.close_after_reply = true;
  r_.body_limit_hit = true;
  if (!r_.status_set) set_header("Connection", "close");
}

void response_writer::close_without_lingering() {
  r_.close_after_reply = true;
  r_.lingering_refused = true;
}

// A request body found too large to throw away while the head is made: the writer's own
// "Connection: close" replaces any Connection field the handler set.
void response_writer::close_for_large_body() {
  mark_body_too_large();
  if (field* f = find("Connection")) f->omitted = true;
  r_.own_connection = connection_field::close;
}

void response_writer::to_framing(std::string_view piece, const fixed_body* from) {
  if (r_.head == head_state::not_started) {
    start_head(piece, from);
    return;
  }
  if (r_.head == head_state::awaiting_discard) {
    hold(piece, from);
    return;
  }
  emit_piece(piece, from);
}

// Keeps a piece until the head can go out: a fixed body by reference, other bytes as a copy.
void response_writer::hold(std::string_view piece, const fixed_body* from) {
  if (from) {
    held_.push_back({piece.data(), 0, piece.size(), from});
  } else {
    held_.push_back({nullptr, held_bytes_.size(), piece.size(), nullptr});
    held_bytes_.append(piece);
  }
}

void response_writer::append_body(std::string_view piece, const fixed_body* from) {
  if (from)
    r_.out->append_ref(piece, from->file_fd, static_cast<off_t>(piece.data() - from->bytes.data()),
                       from->pipes);
  else
    r_.out->append(piece);
}

void response_writer::emit_piece(std::string_view piece, const fixed_body* from) {
  if (r_.no_body) return;  // HEAD, or a status without body: counted as sent, never sent
  if (r_.chunked) {
    char line[20];
    auto [end, ec] = std::to_chars(line, line + 16, piece.size(), 16);
    (void)ec;
    *end++ = '\r';
    *end++ = '\n';
    r_.out->append({line, static_cast<std::size_t>(end - line)});
    append_body(piece, from);
    r_.out->append("\r\n");
    return;
  }
  append_body(piece, from);
}

void response_writer::emit_last_chunk() {
  if (r_.chunked && !r_.no_body) r_.out->append("0\r\n\r\n");
}

bool connection_writer::keeps_connection() const {
  // A body shorter than its declared length leaves the peer waiting for bytes that never come.
  const bool length_met =
      r_.is_head || r_.declared_length < 0 || !body_allowed() || r_.declared_length == r_.bytes_written;
  return !r_.close_after_reply && !r_.body->closed_early() && length_met;
}

bool connection_writer::ends_lingering() const {
  return !r_.lingering_refused && (r_.body_limit_hit || r_.body->closed_early());
}

}  // namespace http
