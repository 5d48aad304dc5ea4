// Head production and body framing of one response.
#include "server/response_writer.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <cstring>
#include <utility>

#include "http/chars.hpp"
#include "http/sniff.hpp"
#include "http/status_text.hpp"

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

void response_writer::begin(const request& req, const request_body& body, out_queue& out, std::int64_t now) {
  req_ = &req;
  now_ = now;
  body_ = &body;
  out_ = &out;
  status_ = 0;
  status_set_ = false;
  handler_done_ = false;
  close_after_reply_ = req.is_preface;
  body_limit_hit_ = false;
  lingering_refused_ = false;
  is_head_ = is_text(req.method, "HEAD");
  chunked_ = false;
  no_body_ = false;
  error_ = false;
  finished_ = false;
  head_ = head_state::not_started;
  declared_length_ = -1;
  bytes_written_ = 0;
  field_count_ = 0;
  buffered_ref_ = {};
  buffered_from_ = nullptr;
  buffer_fill_ = 0;
  held_bytes_.clear();
  held_.clear();
  own_date_ = {};
  own_content_type_ = {};
  own_connection_ = {};
  own_chunked_ = false;
  length_digits_size_ = 0;
  common_answer_ = nullptr;

  asks_for_keep_alive_ = req.is_1_0() && req.connection_first_keep_alive && !req.framing_ambiguous;
  asks_to_close_ = (req.is_1_0() && !req.connection_has_keep_alive) || req.connection_has_close ||
                   req.connection_first_close || req.is_preface || req.framing_ambiguous;
}

response_writer::field* response_writer::find_set(std::string_view name) {
  for (std::size_t i = 0; i < field_count_; ++i)
    if (fields_[i].name == name) return &fields_[i];
  return nullptr;
}

const response_writer::field* response_writer::find_set(std::string_view name) const {
  for (std::size_t i = 0; i < field_count_; ++i)
    if (fields_[i].name == name) return &fields_[i];
  return nullptr;
}

std::string_view response_writer::first_value(std::string_view name) const {
  const field* f = find(name);
  return f ? std::string_view(f->value) : std::string_view{};
}

void response_writer::set_header(std::string_view name, std::string_view value) {
  // The head is built from the fields as they stood when the status was set.
  if (status_set_) return;
  if (field_count_ == fields_.size()) fields_.emplace_back();
  field& slot = fields_[field_count_];
  slot.name.assign(name);
  canonicalize(slot.name);
  if (field* f = find(slot.name)) {
    f->value.assign(value);
    return;
  }
  slot.value.assign(value);
  slot.omitted = false;
  ++field_count_;
}

bool response_writer::has_header(std::string_view name) const { return find(name) != nullptr; }

void response_writer::write_status(int code) {
  assert(code >= 100 && code <= 999);  // the status line has room for three digits
  if (status_set_) return;
  status_set_ = true;
  status_ = code;
  std::string_view cl = first_value("Content-Length");
  if (!cl.empty()) {
    std::int64_t n = 0;
    auto [end, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
    if (ec == std::errc() && end == cl.data() + cl.size() && n >= 0 && cl[0] != '-' && cl[0] != '+')
      declared_length_ = n;
  }
}

std::size_t response_writer::write_body(std::string_view bytes) { return take_body(bytes, nullptr); }

std::size_t response_writer::take_body(std::string_view bytes, const fixed_body* from) {
  if (!status_set_) write_status(200);
  if (bytes.empty()) return 0;
  if (!body_allowed()) {
    error_ = true;
    return 0;
  }
  bytes_written_ += static_cast<std::int64_t>(bytes.size());
  if (declared_length_ >= 0 && bytes_written_ > declared_length_) {
    error_ = true;
    return 0;
  }
  std::size_t taken = bytes.size();

  // A lone reference fits without a copy; a second write copies it into the buffer first.
  if (!buffered_ref_.empty()) {
    std::memcpy(buffer_.data(), buffered_ref_.data(), buffered_ref_.size());
    buffer_fill_ = buffered_ref_.size();
    buffered_ref_ = {};
    buffered_from_ = nullptr;
  }
  while (bytes.size() > buffer_size - buffer_fill_) {
    if (buffer_fill_ == 0) {
      to_framing(bytes, from);
      return taken;
    }
    std::size_t room = buffer_size - buffer_fill_;
    std::memcpy(buffer_.data() + buffer_fill_, bytes.data(), room);
    bytes.remove_prefix(room);
    buffer_fill_ = 0;
    to_framing({buffer_.data(), buffer_size}, nullptr);
  }
  if (buffer_fill_ == 0 && from != nullptr) {
    buffered_ref_ = bytes;
    buffered_from_ = from;
  } else {
    std::memcpy(buffer_.data() + buffer_fill_, bytes.data(), bytes.size());
    buffer_fill_ += bytes.size();
  }
  return taken;
}

void response_writer::mark_body_too_large() {
  close_after_reply_ = true;
  body_limit_hit_ = true;
  if (!status_set_) set_header("Connection", "close");
}

void response_writer::close_without_lingering() {
  close_after_reply_ = true;
  lingering_refused_ = true;
}

// A request body found too large to throw away while the head is made: the writer's own
// "Connection: close" replaces any Connection field the handler set.
void response_writer::close_for_large_body() {
  mark_body_too_large();
  if (field* f = find("Connection")) f->omitted = true;
  own_connection_ = "close";
}

void response_writer::to_framing(std::string_view piece, const fixed_body* from) {
  if (head_ == head_state::not_started) {
    start_head(piece, from);
    return;
  }
  if (head_ == head_state::awaiting_discard) {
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
    out_->append_ref(piece, from->file_fd, static_cast<off_t>(piece.data() - from->bytes.data()),
                     from->pipes);
  else
    out_->append(piece);
}

void response_writer::emit_piece(std::string_view piece, const fixed_body* from) {
  if (no_body_) return;  // HEAD, or a status without body: counted as sent, never sent
  if (chunked_) {
    char line[20];
    auto [end, ec] = std::to_chars(line, line + 16, piece.size(), 16);
    (void)ec;
    *end++ = '\r';
    *end++ = '\n';
    out_->append({line, static_cast<std::size_t>(end - line)});
    append_body(piece, from);
    out_->append("\r\n");
    return;
  }
  append_body(piece, from);
}

void response_writer::emit_last_chunk() {
  if (chunked_ && !no_body_) out_->append("0\r\n\r\n");
}

// Head production, first half: everything up to the unread request body.
void response_writer::start_head(std::string_view p, const fixed_body* from) {
  const request& req = *req_;
  const bool allowed = body_allowed();

  // Automatic length: only a body that is complete when the head goes out can be measured.
  if (handler_done_ && first_value("Transfer-Encoding").empty() && allowed &&
      first_value("Content-Length").empty() && (!is_head_ || !p.empty())) {
    declared_length_ = static_cast<std::int64_t>(p.size());
    auto [end, ec] =
        std::to_chars(length_digits_.data(), length_digits_.data() + length_digits_.size(), p.size());
    (void)ec;
    length_digits_size_ = static_cast<std::size_t>(end - length_digits_.data());
  }

  // HTTP/1.0 keep-alive needs a length (or no body) the peer can find the end by.
  if (asks_for_keep_alive_ && (is_head_ || declared_length_ >= 0 || !allowed)) {
    if (!has_header("Connection")) own_connection_ = "keep-alive";
  } else if (!req.at_least_1_1() || asks_to_close_) {
    close_after_reply_ = true;
  }
  if (first_value("Connection") == "close") close_after_reply_ = true;

  // A client still waiting for "100 Continue" may yet send the body: the stream is in an unknown state.
  if (body_->continue_unsettled()) close_after_reply_ = true;

  if (req.declares_body() && !close_after_reply_ && body_->unread()) {
    if (body_->framing() == body_framing::content_length && body_->remaining() >= discard_limit) {
      close_for_large_body();
    } else {
      // The head is produced with these first bytes: keep them, and later pieces, while it waits.
      held_bytes_.clear();
      held_.clear();
      hold(p, from);
      head_ = head_state::awaiting_discard;
      return;
    }
  }
  finish_head(p, from);
}

void response_writer::body_discarded(discard_outcome outcome) {
  switch (outcome) {
    case discard_outcome::ended:
      break;
    case discard_outcome::limit:
      close_for_large_body();
      break;
    case discard_outcome::failed:
      close_after_reply_ = true;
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
  const request& req = *req_;
  const bool allowed = body_allowed();

  if (allowed) {
    if (!has_header("Content-Type") && first_value("Content-Encoding").empty() &&
        first_value("Transfer-Encoding").empty() && !p.empty())
      // A fixed body was looked at once, when it was described.
      own_content_type_ = from && p.data() == from->bytes.data() && p.size() == from->bytes.size()
                              ? from->content_type
                              : detect_content_type(p);
  } else {
    if (field* f = find("Content-Length")) f->omitted = true;
    if (field* f = find("Transfer-Encoding")) f->omitted = true;
    if (status_ == 304)
      if (field* f = find("Content-Type")) f->omitted = true;
  }
  if (!has_header("Date")) own_date_ = dates_.text(now_);

  if (is_head_ || !allowed) {
    no_body_ = true;
  } else if (declared_length_ >= 0) {
    // sent as it is
  } else if (req.at_least_1_1()) {
    chunked_ = true;
    own_chunked_ = true;
  } else {
    close_after_reply_ = true;  // HTTP/1.0 without a length: the body ends with the connection
  }

  if (close_after_reply_ && !has_token_boundary(first_value("Connection"), "close")) {
    if (field* f = find("Connection")) f->omitted = true;
    if (req.at_least_1_1()) own_connection_ = "close";
  }

  const bool body_sent = write_head(p, from);
  head_ = head_state::written;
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
  if (finished_) emit_last_chunk();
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

// A head of the default shape: status 200, no handler field, and of the writer's own fields Date,
// Content-Length (so no chunked coding), Content-Type (or none, for an empty body) and a
// Connection field or none.
bool response_writer::default_shape() const {
  return field_count_ == 0 && status_ == 200 && !own_date_.empty() && length_digits_size_ > 0;
}

bool response_writer::write_head(std::string_view first, const fixed_body* from) {
  if (use_prepared_ && default_shape()) return write_prepared_head(first, from);
  write_fields(*out_);
  return false;
}

// The image of this response's variant, made (or made again for another length or content type)
// by write_fields(), or brought up to date by rewriting its Date value, then copied to the queue.
// A whole body from a fixed body, small enough that the queue would copy it anyway, is kept in the
// image after the head and leaves with it in one copy; returns whether it did.
bool response_writer::write_prepared_head(std::string_view first, const fixed_body* from) {
  const std::size_t connection = own_connection_.empty() ? 0 : own_connection_ == "keep-alive" ? 1 : 2;
  return write_image(prepared_[(req_->at_least_1_1() ? image_11 : 0) + connection], first, from);
}

bool response_writer::write_image(prepared_head& h, std::string_view first, const fixed_body* from) {
  // Content types come from the content-type detection's constant texts, so the same address is
  // the same text; another address may still hold it.
  const bool same_type = h.type_size == own_content_type_.size() &&
                         (h.type_from == own_content_type_.data() ||
                          std::string_view(h.bytes).substr(h.type_at, h.type_size) == own_content_type_);
  if (h.length != declared_length_ || !same_type) {
    make_prepared_image(h);
  } else if (h.date_second != now_) {
    refresh_date(h, now_);
  }
  // The head's length is the body's: `first` is all of it. The bytes of a fixed body never change
  // at their address, so the same address and size are the same bytes.
  const bool with_body =
      from != nullptr && !no_body_ && !first.empty() && first.size() < out_queue::copy_limit;
  if (!with_body) {
    out_->append({h.bytes.data(), h.head_size});
    return false;
  }
  if (h.body.data() != first.data() || h.body.size() != first.size()) put_body_in_image(h, first);
  out_->append(h.bytes);
  return true;
}

// The image's Date value, for the second `now` (the image was made in an earlier one).
void response_writer::refresh_date(prepared_head& h, std::int64_t now) {
  own_date_ = dates_.text(now);
  now_ = now;
  h.set_date(own_date_, now);
}

// Out of line, as they run once per variant and body: the usual response only checks that the
// image it finds is the one it needs.
void response_writer::make_prepared_image(prepared_head& h) {
  if (length_digits_size_ == 0) {  // from finish_common_response(), which leaves them to here
    auto [end, ec] =
        std::to_chars(length_digits_.data(), length_digits_.data() + length_digits_.size(), declared_length_);
    (void)ec;
    length_digits_size_ = static_cast<std::size_t>(end - length_digits_.data());
  }
  out_queue scratch;
  write_fields(scratch);
  h.bytes.clear();
  iovec iov[8];
  for (int n; (n = scratch.gather(iov, 8)) > 0;) {
    const std::size_t before = h.bytes.size();
    for (int i = 0; i < n; ++i) h.bytes.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    scratch.consume(h.bytes.size() - before);
  }
  h.date_at = h.bytes.find("\r\nDate: ") + 8;
  h.date_second = now_;
  h.length = declared_length_;
  h.type_at = own_content_type_.empty() ? 0 : h.bytes.find("\r\nContent-Type: ") + 16;
  h.type_size = own_content_type_.size();
  h.type_from = own_content_type_.data();
  h.head_size = h.bytes.size();
  h.body = {};
}

void response_writer::put_body_in_image(prepared_head& h, std::string_view body) {
  h.bytes.resize(h.head_size);
  h.bytes.append(body);
  h.body = body;
}

void response_writer::write_fields(out_queue& to) const {
  head_gather out(to);
  char line[64];
  char* e = line;
  std::memcpy(e, req_->at_least_1_1() ? "HTTP/1.1 " : "HTTP/1.0 ", 9);
  e += 9;
  e = std::to_chars(e, e + 4, status_).ptr;
  std::string_view text = status_text(status_);
  if (text.empty()) {
    std::memcpy(e, " status code ", 13);
    e += 13;
    e = std::to_chars(e, e + 4, status_).ptr;
  } else {
    *e++ = ' ';
  }
  // The line is at most 30 bytes. The bound is spelled out because the compiler cannot follow
  // to_chars's end: without it, it takes the line for one that may exceed head_gather's buffer and
  // warns about the copy on that path.
  out.append({line, std::min(static_cast<std::size_t>(e - line), sizeof line)});
  if (!text.empty()) out.append(text);
  out.append("\r\n");

  if (field_count_ > 0) {
    // Handler fields in ascending byte order of their names.
    const field* order[16];
    std::size_t n = 0;
    std::vector<const field*> many;
    const field** list = order;
    if (field_count_ > 16) {
      many.resize(field_count_);
      list = many.data();
    }
    for (std::size_t i = 0; i < field_count_; ++i) list[n++] = &fields_[i];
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

  if (!own_date_.empty()) {
    out.append("Date: ");
    out.append(own_date_);
    out.append("\r\n");
  }
  if (length_digits_size_ > 0) {
    out.append("Content-Length: ");
    out.append({length_digits_.data(), length_digits_size_});
    out.append("\r\n");
  }
  if (!own_content_type_.empty()) {
    out.append("Content-Type: ");
    out.append(own_content_type_);
    out.append("\r\n");
  }
  if (!own_connection_.empty()) {
    out.append("Connection: ");
    out.append(own_connection_);
    out.append("\r\n");
  }
  if (own_chunked_) out.append("Transfer-Encoding: chunked\r\n");
  out.append("\r\n");
  out.flush();
}

bool response_writer::keeps_connection() const {
  // A body shorter than its declared length leaves the peer waiting for bytes that never come.
  const bool length_met =
      is_head_ || declared_length_ < 0 || !body_allowed() || declared_length_ == bytes_written_;
  return !close_after_reply_ && !body_->closed_early() && length_met;
}

bool response_writer::ends_lingering() const {
  return !lingering_refused_ && (body_limit_hit_ || body_->closed_early());
}

// The response nearly every request gets: status 200, no field set by the handler, one fixed body
// small enough to be copied, on HTTP/1.1 with the connection kept and no request body left to
// read. It takes the general path's decisions for that case alone (automatic length, the fixed
// body's content type, the loop's Date, no Connection field) and goes out as the prepared image
// with the body after it. False, with nothing changed, for every other response.
bool response_writer::finish_common_response() {
  if (!use_prepared_ || status_ != 200 || field_count_ != 0 || head_ != head_state::not_started ||
      buffered_from_ == nullptr || buffered_ref_.empty() || close_after_reply_ || is_head_ ||
      !req_->at_least_1_1() || asks_to_close_ || body_->unread() || body_->continue_unsettled())
    return false;
  const std::string_view p = buffered_ref_;
  const fixed_body& from = *buffered_from_;
  if (p.data() != from.bytes.data() || p.size() != from.bytes.size() || p.size() >= out_queue::copy_limit)
    return false;
  handler_done_ = true;
  finished_ = true;
  buffered_ref_ = {};
  buffered_from_ = nullptr;
  // The length's digits are written only if the image is made again (write_image).
  declared_length_ = static_cast<std::int64_t>(p.size());
  own_content_type_ = from.content_type;
  own_date_ = dates_.text(now_);
  prepared_head& h = prepared_[image_11];  // HTTP/1.1, no Connection field
  if (write_image(h, p, &from)) {
    common_answer_ = &h;
  } else {
    emit_piece(p, &from);
  }
  head_ = head_state::written;
  return true;
}

response_writer::step response_writer::finish_response() {
  if (finish_common_response()) return step::done;
  handler_done_ = true;
  if (!status_set_) write_status(200);
  if (!buffered_ref_.empty()) {
    std::string_view piece = buffered_ref_;
    buffered_ref_ = {};
    to_framing(piece, std::exchange(buffered_from_, nullptr));
  } else if (buffer_fill_ > 0) {
    std::size_t n = buffer_fill_;
    buffer_fill_ = 0;
    to_framing({buffer_.data(), n}, nullptr);
  }
  finished_ = true;
  if (head_ == head_state::not_started) {
    start_head({}, nullptr);
  } else if (head_ == head_state::written) {
    emit_last_chunk();
  }
  return head_ == head_state::awaiting_discard ? step::discard_body : step::done;
}

}  // namespace http
