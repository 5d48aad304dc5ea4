// The request-head state machine: follows each line across feeds, folds continuation lines into
// the value they continue, checks every field value as it streams past, and runs the head checks
// in their fixed order once the empty line arrives.
#include "http/head_parser.hpp"

#include <algorithm>
#include <cstring>

#include "http/byte_scan.hpp"
#include "http/chars.hpp"
#include "http/request_line.hpp"

namespace http {

namespace {

using u8 = unsigned char;

// A POST body may be followed by a stray CR LF (old clients add one); that many bytes are forgiven.
constexpr std::size_t post_skip_window = 4;

// Storage kept warm across requests, so a typical head costs no allocation; a rare huge line
// does not pin its memory for the rest of the connection.
constexpr std::size_t kept_capacity_limit = 64 * 1024;

void recycle(std::string& s) {
  if (s.capacity() > kept_capacity_limit)
    std::string().swap(s);
  else
    s.clear();
}

}  // namespace

void head_parser::release_storage() {
  // They grow only by being filled, so an empty one keeps no more than recycle() left it.
  if (!request_line_.empty()) recycle(request_line_);
  if (!target_storage_.empty()) recycle(target_storage_);
}

void head_parser::reset(bool after_post) {
  // Copied from a blank record in a few wide moves; a record made in place is cleared with a
  // string instruction whose start costs more than the whole copy.
  static request blank;  // never written: not constant, so the copy is not turned back into a fill
  req_ = blank;
  failure_ = failure_kind::none;
  reason_ = status_reason::none;
  started_ = false;
  phase_ = after_post ? phase::skip_wait : phase::request_line;
  result_ = status::need_more;
  held_cr_ = false;
  release_storage();
  line_ = line_state::start;
  pending_blank_ = false;
  name_len_ = 0;
  name_is_token_ = true;
  open_field_ = field_kind::none;
  open_first_ = false;
  // What a field kind keeps is started afresh when the head's first field of that kind opens
  // (open_field), and read only when the head had one: a head of few fields resets little.
  field_count_ = host_count_ = connection_count_ = 0;
  transfer_encoding_count_ = content_length_count_ = expect_count_ = 0;
  content_lengths_differ_ = false;
  field_fault_ = status_reason::none;
}

head_parser::status head_parser::feed(std::string_view data, std::size_t& consumed, bool eof) {
  // The usual feed, a head from its first byte, goes to the in-place reader at once (and in most
  // cases no further); the rest of this function is out of its way.
  if (phase_ == phase::request_line && reader_ != line_reader::streaming && at_line_start() &&
      !data.empty()) {
    started_ = true;
    status s;
    const std::size_t pos = read_in_place(data, 0, s);
    if (s != status::need_more) {
      consumed = pos;
      return s;
    }
    return feed_on(data, pos, consumed, eof, true);
  }
  return feed_on(data, 0, consumed, eof, false);
}

// feed() from `pos`; `in_place_tried`: the in-place reader has just stopped there.
head_parser::status head_parser::feed_on(std::string_view data, std::size_t pos, std::size_t& consumed,
                                         bool eof, bool in_place_tried) {
  consumed = 0;
  if (phase_ == phase::finished) return result_;
  if (phase_ == phase::skip_wait) {
    if (data.size() < post_skip_window && !eof) return status::need_more;
    while (pos < post_skip_window && pos < data.size() && (data[pos] == '\r' || data[pos] == '\n')) ++pos;
    phase_ = phase::request_line;
  }
  while (pos < data.size()) {
    started_ = true;  // the request line comes first, so any byte taken from here on belongs to the head
    if (!in_place_tried && reader_ != line_reader::streaming && at_line_start()) {
      // Whole lines are read where they lie; the streaming code below reads the line the in-place
      // reader stopped at, and the next line starts the in-place reader again.
      status s;
      pos = read_in_place(data, pos, s);
      if (s != status::need_more) {
        consumed = pos;
        return s;
      }
      if (pos == data.size()) break;
    }
    in_place_tried = false;
    const std::size_t end = std::min(data.find('\n', pos), data.size());
    std::string_view piece = data.substr(pos, end - pos);
    // A CR is removed only directly before the LF; one that ended the last feed was held back
    // until the next byte told which it is.
    if (held_cr_ && !piece.empty()) {
      line_bytes("\r");
      held_cr_ = false;
    }
    if (!piece.empty() && piece.back() == '\r') {
      piece.remove_suffix(1);
      held_cr_ = true;
    }
    line_bytes(piece);
    if (end == data.size()) {
      pos = data.size();
      break;
    }
    held_cr_ = false;
    pos = end + 1;
    const status s = line_end();
    if (s != status::need_more) {
      consumed = pos;
      return s;
    }
  }
  consumed = pos;
  if (!eof) return status::need_more;
  // A last line cut off by the end of stream counts as a line, but it cannot be the empty line
  // that completes a head, so once a byte of the head was taken the head is broken.
  return finish(started_ ? failure_kind::malformed : failure_kind::peer_gone);
}

head_parser::status head_parser::finish(failure_kind kind, status_reason why) {
  failure_ = kind;
  reason_ = why;
  phase_ = phase::finished;
  result_ = kind == failure_kind::none ? status::done : status::failed;
  if (result_ == status::failed && kind != failure_kind::expectation_failed) {
    // No record is read after these failures, and the connection ends: an oversized request line
    // is given back now rather than held by an idle parser.
    req_ = request{};
    release_storage();
  }
  return result_;
}

inline std::size_t head_parser::read_in_place(std::string_view data, std::size_t pos, status& s) {
  return reader_ == line_reader::wide ? read_in_place_wide(data, pos, s) : read_in_place_narrow(data, pos, s);
}

head_parser::line_reader head_parser::widest_reader() {
#if HTTP_WIDE_SCAN
  static const bool wide = wide_scan::available();
  return wide ? line_reader::wide : line_reader::narrow;
#else
  return line_reader::narrow;
#endif
}

// What the streaming path does with lines that lie whole in `data`, for the lines whose effect it
// is sure to match. A line qualifies when its first control byte is its line end (so its value
// holds no control byte, not even a tab) and, for a field line, it starts with a name of token
// bytes followed by its colon. The request line only needs the first condition. The line end is
// the first control byte of a line that holds no other, so the one scan both finds it and proves
// the text before it clean.
template <class Scan>
[[gnu::always_inline]] inline std::size_t head_parser::read_lines(std::string_view data, std::size_t pos,
                                                                  status& s) {
  const char* const p = data.data();
  const std::size_t size = data.size();
  s = status::need_more;
  line_cursor<Scan> lines(p, size, pos);
  // The line from `pos`, if it ends in `data` with its first control byte: sets `end` to where its
  // line end (CR LF or LF) starts and `next` to the offset after it. Otherwise (the line is cut
  // off, or holds another control byte) returns false.
  const auto whole_line = [&](std::size_t& end, std::size_t& next) {
    end = lines.first_control(pos);
    if (end + 1 < size && p[end] == '\r' && p[end + 1] == '\n') {
      next = end + 2;
      return true;
    }
    next = end + 1;
    return end < size && p[end] == '\n';
  };
  if (phase_ == phase::request_line) {
    std::size_t end, next;
    if (!whole_line(end, next)) return pos;
    const std::size_t n = end - pos;
    const bool fits = n <= short_line_keep;
    if (fits)
      copy_short(short_line_, p + pos, n);
    else
      request_line_.assign(p + pos, n);
    // The line is scanned where it lies, in the caller's bytes (which may be read to their end),
    // rather than in the copy just made.
    s = on_request_line(fits ? std::string_view(short_line_, n) : std::string_view(request_line_), true,
                        p + pos, size - pos);
    pos = next;
    if (s != status::need_more) return pos;
  }
  while (pos < size) {
    std::size_t end, next;
    if (!whole_line(end, next)) break;
    if (end == pos) {  // the empty line
      end_field();
      s = end_of_head();
      return next;
    }
    // The line end is no token byte, blank or colon, so the name ends at it or before. A
    // continuation, a name with another byte in it, or no colon, goes the streaming way. (An empty
    // name is taken: its field is skipped, as the streaming path skips it.)
    const std::size_t name_end = lines.name_end(pos);
    const std::size_t name =
        name_end != line_cursor<Scan>::npos ? name_end - pos : Scan::token_run(p + pos, size - pos);
    if (p[pos + name] != ':') break;
    end_field();
    const field_kind kind = name == 0           ? field_kind::skipped
                            : name <= name_keep ? known_field({p + pos, name})
                                                : field_kind::other;
    open_field(kind);
    if (kind > field_kind::other) {  // only the kinds that keep a result read the value
      std::size_t from = pos + name + 1;
      while (p[from] == ' ') ++from;  // the scan stopped at any tab: only spaces are left as blanks
      while (end > from && p[end - 1] == ' ') --end;
      if (end > from) value_result<Scan>({p + from, end - from});
    }
    pos = next;
  }
  return pos;
}

[[gnu::flatten]] std::size_t head_parser::read_in_place_narrow(std::string_view data, std::size_t pos,
                                                               status& s) {
  return read_lines<narrow_scan>(data, pos, s);
}

#if HTTP_WIDE_SCAN
// The same reader compiled for AVX2, with everything it calls.
[[gnu::flatten, gnu::target("avx2,bmi,bmi2")]] std::size_t head_parser::read_in_place_wide(
    std::string_view data, std::size_t pos, status& s) {
  return read_lines<wide_scan>(data, pos, s);
}
#else
std::size_t head_parser::read_in_place_wide(std::string_view data, std::size_t pos, status& s) {
  return read_in_place_narrow(data, pos, s);
}
#endif

void head_parser::line_bytes(std::string_view piece) {
  if (phase_ == phase::request_line)
    request_line_.append(piece);
  else
    field_bytes(piece);
}

head_parser::status head_parser::line_end() {
  if (phase_ == phase::request_line)
    return on_request_line(request_line_, false, request_line_.data(), request_line_.size());
  switch (line_) {
    case line_state::start:  // the empty line
      end_field();
      return end_of_head();
    case line_state::name:  // no colon
    case line_state::bad:
      return finish(failure_kind::malformed);
    case line_state::value_lead:
    case line_state::value:
      break;
  }
  line_ = line_state::start;
  pending_blank_ = false;  // blanks at the end of a line are no part of its value
  return status::need_more;
}

// `free_of_controls`: the line is known to hold no control byte; its bytes lie at `scan` too, with
// `readable` bytes from there on that may be read.
head_parser::status head_parser::on_request_line(std::string_view text, bool free_of_controls,
                                                 const char* scan, std::size_t readable) {
  if (!parse_request_line(text, req_, target_storage_, scan, readable, free_of_controls))
    return finish(failure_kind::malformed);
  phase_ = phase::fields;
  return status::need_more;
}

// Bytes of the current field line, without its line end. A piece may end anywhere in the line;
// within a line the state only moves forward, so the steps run in their order.
void head_parser::field_bytes(std::string_view s) {
  if (s.empty()) return;
  if (line_ == line_state::start) {
    if (is_blank(s.front())) {
      // A continuation: its text joins the open field's value after one space. Before the first
      // field there is nothing to continue.
      if (open_field_ == field_kind::none) {
        line_ = line_state::bad;
        return;
      }
      value_bytes(" ");
      line_ = line_state::value_lead;
    } else {
      end_field();
      name_len_ = 0;
      name_is_token_ = true;
      line_ = line_state::name;
    }
  }
  if (line_ == line_state::name) {
    // The name is not trimmed: a blank before the colon stays in it and fails the name test.
    const std::size_t n = std::min(s.find(':'), s.size());
    const bool has_colon = n < s.size();
    bool token = name_is_token_;
    for (std::size_t i = 0; i < n && token; ++i) token = is_token_char(static_cast<u8>(s[i]));
    name_is_token_ = token;
    // A name that lies whole in this piece is read in place; only one cut by a piece's end is
    // kept, as far as it can matter.
    const bool in_place = name_len_ == 0 && has_colon;
    if (!in_place && name_len_ < name_keep)
      std::memcpy(name_ + name_len_, s.data(), std::min(n, name_keep - name_len_));
    name_len_ += n;
    if (!has_colon) return;
    start_field(in_place ? s.substr(0, std::min(n, name_keep))
                         : std::string_view(name_, std::min(name_len_, name_keep)));
    s.remove_prefix(n + 1);
    line_ = line_state::value_lead;
  }
  if (line_ == line_state::value_lead) {
    std::size_t i = 0;
    while (i < s.size() && is_blank(s[i])) ++i;
    s.remove_prefix(i);
    if (s.empty()) return;
    line_ = line_state::value;
  }
  if (line_ == line_state::value) {
    // Blanks that end a piece end the value only if the line ends with them. Every consumer of a
    // value treats a run of blanks inside it as it treats one, so one space stands in for them
    // when text follows.
    std::size_t keep = s.size();
    while (keep > 0 && is_blank(s[keep - 1])) --keep;
    if (keep > 0) {
      if (pending_blank_) value_bytes(" ");
      value_bytes(s.substr(0, keep));
    }
    pending_blank_ = keep < s.size();
  }
  // line_state::bad: the rest of the line does not matter.
}

// Which field `name` (token bytes only, at most name_keep of them) names, without regard to case.
head_parser::field_kind head_parser::known_field(std::string_view name) {
  switch (name.size()) {
    case 4:
      return token_name_is(name.data(), "host") ? field_kind::host : field_kind::other;
    case 6:
      return token_name_is(name.data(), "expect") ? field_kind::expect : field_kind::other;
    case 10:
      return token_name_is(name.data(), "connection") ? field_kind::connection : field_kind::other;
    case 14:
      return token_name_is(name.data(), "content-length") ? field_kind::content_length : field_kind::other;
    case 17:
      return token_name_is(name.data(), "transfer-encoding") ? field_kind::transfer_encoding
                                                             : field_kind::other;
    default:
      return field_kind::other;
  }
}

// A name read by the streaming path: its first name_keep bytes, with its length in name_len_.
void head_parser::start_field(std::string_view name) {
  if (name_len_ == 0) {
    open_field(field_kind::skipped);
    return;
  }
  // A name with a byte outside the token set matches none of the fields the checks read, and
  // fails the name check.
  if (!name_is_token_ && field_fault_ == status_reason::none)
    field_fault_ = status_reason::invalid_header_name;
  open_field(name_len_ > name_keep || !name_is_token_ ? field_kind::other : known_field(name));
}

void head_parser::open_field(field_kind kind) {
  open_field_ = kind;
  open_first_ = false;
  if (kind == field_kind::skipped) return;
  ++field_count_;
  switch (kind) {
    case field_kind::host:
      open_first_ = host_count_++ == 0;
      if (open_first_) {
        host_len_ = 0;
        host_valid_ = true;
      }
      break;
    case field_kind::connection:
      open_first_ = connection_count_++ == 0;
      if (open_first_) connection_tokens_.reset();  // its results gather over every Connection value
      break;
    case field_kind::transfer_encoding:
      open_first_ = transfer_encoding_count_++ == 0;
      if (open_first_) transfer_encoding_first_.reset();
      break;
    case field_kind::content_length:
      open_first_ = content_length_count_++ == 0;
      (open_first_ ? content_length_first_ : content_length_later_).reset();
      break;
    case field_kind::expect:
      open_first_ = expect_count_++ == 0;
      if (open_first_) {
        expect_tokens_.reset();
        expect_nonempty_ = false;
      }
      break;
    default:
      break;
  }
}

// `text` is a non-empty part of the open field's value, in order; the joins of continuations
// arrive as single spaces.
void head_parser::value_bytes(std::string_view text) {
  if (open_field_ == field_kind::skipped) return;
  // Checking each piece is the same as checking the joined value: the joins add only spaces.
  if (field_fault_ == status_reason::none && has_forbidden_control(text))
    field_fault_ = status_reason::invalid_header_value;
  value_result<narrow_scan>(text);
}

template <class Scan>
void head_parser::value_result(std::string_view text) {
  switch (open_field_) {
    case field_kind::host:
      if (!open_first_) break;
      if (host_valid_) host_valid_ = Scan::all_host_field_bytes(text.data(), text.size());
      if (host_len_ < host_keep)
        copy_short(host_ + host_len_, text.data(), std::min(text.size(), host_keep - host_len_));
      host_len_ += text.size();
      break;
    case field_kind::connection:
      connection_tokens_.feed(text);
      break;
    case field_kind::transfer_encoding:
      if (open_first_) transfer_encoding_first_.feed(text);
      break;
    case field_kind::content_length:
      (open_first_ ? content_length_first_ : content_length_later_).feed(text);
      break;
    case field_kind::expect:
      if (open_first_) {
        expect_nonempty_ = true;
        expect_tokens_.feed(text);
      }
      break;
    default:
      break;
  }
}

// A field is complete once the next line is known not to continue it.
void head_parser::end_field() {
  const field_kind kind = open_field_;
  open_field_ = field_kind::none;
  if (kind < field_kind::connection) return;
  switch (kind) {
    case field_kind::connection:
      connection_tokens_.end_value();
      if (open_first_) {  // the boundary tests read the first value only
        req_.connection_first_close = connection_tokens_.word_found(0);
        req_.connection_first_keep_alive = connection_tokens_.word_found(1);
      }
      break;
    case field_kind::content_length:
      if (!open_first_ && !content_length_later_.same_text(content_length_first_))
        content_lengths_differ_ = true;
      break;
    case field_kind::expect:
      if (open_first_) expect_tokens_.end_value();
      break;
    default:
      break;
  }
}

// The head checks, in their fixed order, once the empty line has ended the last field.
head_parser::status head_parser::end_of_head() {
  request& r = req_;
  if (host_count_ > 1) return finish(failure_kind::malformed);
  if (transfer_encoding_count_ > 0 || content_length_count_ > 0) {
    if (const failure_kind fault = read_framing(); fault != failure_kind::none) return finish(fault);
  }
  if (r.major != 1) {
    if (!(r.major == 2 && r.minor == 0 && is_text(r.method, "PRI") && is_text(r.target, "*")))
      return finish(failure_kind::status_error, status_reason::unsupported_version);
    // The first bytes of an HTTP/2 connection preface read as this request; it gets a plain answer.
    r.is_preface = r.proto == "HTTP/2.0" && field_count_ == 0;
  }
  if (host_count_ == 0 && r.at_least_1_1() && !r.is_preface && !is_text(r.method, "CONNECT"))
    return finish(failure_kind::status_error, status_reason::missing_host);
  if (host_count_ == 1 && !host_valid_)
    return finish(failure_kind::status_error, status_reason::malformed_host);
  if (field_fault_ != status_reason::none) return finish(failure_kind::status_error, field_fault_);

  if (!r.url.host.empty())  // the target's own authority, else the Host field's value
    r.host = r.url.host;
  else if (host_count_ > 0)
    r.host = std::string_view(host_, std::min(host_len_, host_keep));
  if (connection_count_ > 0) {
    r.connection_has_close = connection_tokens_.element_found(0);
    r.connection_has_keep_alive = connection_tokens_.element_found(1);
  }
  if (r.is_preface) {
    r.framing = body_framing::undeclared;
    r.wants_close = true;
  } else if (r.framing_ambiguous) {
    r.wants_close = true;
  } else if (r.at_least_1_1()) {
    r.wants_close = r.connection_has_close;
  } else {
    r.wants_close = !r.connection_has_keep_alive || r.connection_has_close;
  }
  // An expectation the server cannot meet is answered as a normal 417 response, so the record
  // stays complete.
  if (expect_count_ > 0) {
    r.expect_continue = expect_tokens_.word_found(0);
    if (expect_nonempty_ && !r.expect_continue) return finish(failure_kind::expectation_failed);
  }
  return finish(failure_kind::none);
}

// The body's framing from Transfer-Encoding and Content-Length, for a head with either. On HTTP/1.0
// a Transfer-Encoding is ignored altogether; from 1.1 on only one "chunked" is understood, and it
// overrides any Content-Length. Returns the fault, or none.
failure_kind head_parser::read_framing() {
  request& r = req_;
  const bool is_head = is_text(r.method, "HEAD");
  bool chunked = false;
  if (r.at_least_1_1() && transfer_encoding_count_ > 0) {
    if (transfer_encoding_count_ > 1 || !transfer_encoding_first_.is_chunked())
      return failure_kind::unsupported_transfer_coding;
    chunked = true;
    if (!is_head) r.framing = body_framing::chunked;  // a HEAD has no body, whatever it names
  }
  if (!chunked && content_length_count_ > 0) {
    if (content_lengths_differ_) return failure_kind::malformed;
    const framing_value& value = content_length_first_;
    if (is_head) {
      if (!value.is_zero_text()) return failure_kind::malformed;
    } else if (!value.empty()) {
      if (!value.number(r.content_length)) return failure_kind::malformed;
      if (r.content_length > 0) r.framing = body_framing::content_length;
    }
  }
  r.framing_ambiguous =
      transfer_encoding_count_ > 0 && (content_length_count_ > 0 || !r.at_least_1_1() || is_head);
  return failure_kind::none;
}

}  // namespace http
