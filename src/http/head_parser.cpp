// The request-head state machine: assembles lines across feeds, folds continuation lines, keeps
// only the fields the later checks read, and runs the head checks in their fixed order.
#include "http/head_parser.hpp"

#include <cstring>
#include <limits>

#include "http/chars.hpp"
#include "http/target.hpp"

namespace http {

namespace {

using u8 = unsigned char;

// A POST body may be followed by a stray CR LF (old clients add one); that many bytes are forgiven.
constexpr std::size_t post_skip_window = 4;

// Storage kept warm across requests, so a typical head costs no allocation; a rare huge line
// does not pin its memory for the rest of the connection.
constexpr std::size_t kept_capacity_limit = 64 * 1024;

constexpr long max_version_number = 1000000;

constexpr bool is_blank(char c) { return c == ' ' || c == '\t'; }
constexpr bool is_digit(char c) { return c >= '0' && c <= '9'; }

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

// Framing values are also stripped of CR and LF: a stray CR (from "\r\r\n") must not turn a
// length or a coding into a different one.
std::string_view trim_framing_value(std::string_view s) {
  auto wide_blank = [](char c) { return is_blank(c) || c == '\r' || c == '\n'; };
  while (!s.empty() && wide_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && wide_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool has_forbidden_control(std::string_view value) {
  for (char c : value)
    if (c != '\t' && is_control_byte(static_cast<u8>(c))) return true;
  return false;
}

void recycle(std::string& s) {
  if (s.capacity() > kept_capacity_limit)
    std::string().swap(s);
  else
    s.clear();
}

// An optional sign, then one or more digits; the value must lie in 0..1000000 ("-0" is 0).
bool parse_version_number(std::string_view s, int& out) {
  bool negative = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  long value = 0;
  for (char c : s) {
    if (!is_digit(c)) return false;
    if (value <= max_version_number) value = value * 10 + (c - '0');  // saturates past the limit
  }
  if (value > max_version_number || (negative && value != 0)) return false;
  out = static_cast<int>(value);
  return true;
}

bool parse_protocol(std::string_view proto, int& major, int& minor) {
  if (proto == "HTTP/1.1" || proto == "HTTP/1.0") {
    major = 1;
    minor = proto.back() - '0';
    return true;
  }
  if (!proto.starts_with("HTTP/")) return false;
  proto.remove_prefix(5);
  const std::size_t dot = proto.find('.');
  if (dot == std::string_view::npos) return false;
  return parse_version_number(proto.substr(0, dot), major) &&
         parse_version_number(proto.substr(dot + 1), minor);
}

// Digits only, at most the largest signed 64-bit value.
bool parse_content_length(std::string_view s, std::int64_t& out) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  std::int64_t value = 0;
  for (char c : s) {
    if (!is_digit(c)) return false;
    const int d = c - '0';
    if (value > (max - d) / 10) return false;
    value = value * 10 + d;
  }
  out = value;
  return true;
}

// Element test over one Connection value: comma-separated, each element trimmed of blanks and
// compared without regard to ASCII case (a byte >= 0x80 never equals an ASCII letter).
void scan_connection_elements(std::string_view value, bool& close, bool& keep_alive) {
  for (;;) {
    const std::size_t comma = value.find(',');
    const std::string_view element = trim_blanks(value.substr(0, comma));
    if (ascii_iequals(element, "close")) close = true;
    if (ascii_iequals(element, "keep-alive")) keep_alive = true;
    if (comma == std::string_view::npos) return;
    value.remove_prefix(comma + 1);
  }
}

}  // namespace

void head_parser::reset(bool after_post) {
  req_ = request{};
  failure_ = failure_kind::none;
  reason_ = status_reason::none;
  started_ = false;
  phase_ = after_post ? phase::skip_wait : phase::request_line;
  result_ = status::need_more;
  for (std::string* s : {&line_, &request_line_, &target_storage_, &host_first_, &connection_first_,
                         &transfer_encoding_first_, &content_length_first_, &expect_first_, &later_value_})
    recycle(*s);
  open_field_ = field_kind::none;
  value_sink_ = nullptr;
  field_count_ = host_count_ = connection_count_ = 0;
  transfer_encoding_count_ = content_length_count_ = expect_count_ = 0;
  content_lengths_differ_ = false;
  field_fault_ = status_reason::none;
}

head_parser::status head_parser::feed(std::string_view data, std::size_t& consumed, bool eof) {
  consumed = 0;
  if (phase_ == phase::finished) return result_;
  std::size_t pos = 0;
  if (phase_ == phase::skip_wait) {
    if (data.size() < post_skip_window && !eof) return status::need_more;
    while (pos < post_skip_window && pos < data.size() && (data[pos] == '\r' || data[pos] == '\n')) ++pos;
    phase_ = phase::request_line;
  }
  while (pos < data.size()) {
    started_ = true;  // the request line comes first, so any byte taken from here on belongs to the head
    const std::size_t left = data.size() - pos;
    const void* lf = std::memchr(data.data() + pos, '\n', left);
    if (lf == nullptr) {
      line_.append(data.data() + pos, left);
      pos = data.size();
      break;
    }
    const std::size_t end = static_cast<std::size_t>(static_cast<const char*>(lf) - data.data());
    std::string_view line = data.substr(pos, end - pos);
    if (!line_.empty()) {
      line_.append(line);
      line = line_;
    }
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const status s = on_line(line);
    line_.clear();
    if (s != status::need_more) {
      consumed = pos;
      return s;
    }
  }
  consumed = pos;
  return eof ? at_eof() : status::need_more;
}

head_parser::status head_parser::at_eof() {
  // A last line cut off by the end of stream still counts as a line (its failure may be the first).
  if (!line_.empty()) {
    const status s = on_line(line_);
    line_.clear();
    if (s != status::need_more) return s;
  }
  return finish(started_ ? failure_kind::malformed : failure_kind::peer_gone);
}

head_parser::status head_parser::finish(failure_kind kind, status_reason why) {
  failure_ = kind;
  reason_ = why;
  phase_ = phase::finished;
  result_ = kind == failure_kind::none ? status::done : status::failed;
  return result_;
}

head_parser::status head_parser::on_line(std::string_view line) {
  if (phase_ == phase::request_line) return on_request_line(line);
  if (line.empty()) {
    end_field();
    return end_of_head();
  }
  if (is_blank(line.front())) {
    // A continuation needs a field to continue; before the first field it is a broken head.
    if (open_field_ == field_kind::none) return finish(failure_kind::malformed);
    continue_field(trim_blanks(line));
    return status::need_more;
  }
  end_field();
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos) return finish(failure_kind::malformed);
  // The name is not trimmed: a blank before the colon stays in it and fails the name test.
  start_field(line.substr(0, colon), trim_blanks(line.substr(colon + 1)));
  return status::need_more;
}

head_parser::status head_parser::on_request_line(std::string_view line) {
  request_line_.assign(line);
  const std::string_view text = request_line_;
  const std::size_t sp1 = text.find(' ');
  if (sp1 == std::string_view::npos) return finish(failure_kind::malformed);
  const std::size_t sp2 = text.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos) return finish(failure_kind::malformed);
  req_.method = text.substr(0, sp1);
  req_.target = text.substr(sp1 + 1, sp2 - sp1 - 1);
  req_.proto = text.substr(sp2 + 1);
  if (!is_token(req_.method)) return finish(failure_kind::malformed);
  if (!parse_protocol(req_.proto, req_.major, req_.minor)) return finish(failure_kind::malformed);
  if (!parse_target(req_.method, req_.target, req_.url, target_storage_))
    return finish(failure_kind::malformed);
  phase_ = phase::fields;
  return status::need_more;
}

void head_parser::start_field(std::string_view name, std::string_view value) {
  value_sink_ = nullptr;
  if (name.empty()) {
    open_field_ = field_kind::skipped;
    return;
  }
  ++field_count_;
  // Canonical naming only changes letter case, so a case-blind comparison with the canonical
  // name finds exactly the names that canonicalise to it; non-token names match none of them.
  if (ascii_iequals(name, "Host")) {
    open_field_ = field_kind::host;
    if (host_count_++ == 0) value_sink_ = &host_first_;
  } else if (ascii_iequals(name, "Connection")) {
    open_field_ = field_kind::connection;
    value_sink_ = connection_count_++ == 0 ? &connection_first_ : &later_value_;
  } else if (ascii_iequals(name, "Transfer-Encoding")) {
    open_field_ = field_kind::transfer_encoding;
    if (transfer_encoding_count_++ == 0) value_sink_ = &transfer_encoding_first_;
  } else if (ascii_iequals(name, "Content-Length")) {
    open_field_ = field_kind::content_length;
    value_sink_ = content_length_count_++ == 0 ? &content_length_first_ : &later_value_;
  } else if (ascii_iequals(name, "Expect")) {
    open_field_ = field_kind::expect;
    if (expect_count_++ == 0) value_sink_ = &expect_first_;
  } else {
    open_field_ = field_kind::other;
    if (!is_token(name) && field_fault_ == status_reason::none)
      field_fault_ = status_reason::invalid_header_name;
  }
  check_value(value);
  if (value_sink_ != nullptr) value_sink_->assign(value);
}

void head_parser::continue_field(std::string_view text) {
  if (open_field_ == field_kind::skipped) return;
  check_value(text);
  if (value_sink_ != nullptr) {
    value_sink_->push_back(' ');
    value_sink_->append(text);
  }
}

// Checking each piece is the same as checking the joined value: the join adds only a space.
void head_parser::check_value(std::string_view value) {
  if (field_fault_ == status_reason::none && has_forbidden_control(value))
    field_fault_ = status_reason::invalid_header_value;
}

// A field is complete once the next line is known not to continue it.
void head_parser::end_field() {
  if (open_field_ == field_kind::connection)
    scan_connection_elements(*value_sink_, req_.connection_has_close, req_.connection_has_keep_alive);
  if (open_field_ == field_kind::content_length && value_sink_ == &later_value_ &&
      trim_framing_value(later_value_) != trim_framing_value(content_length_first_))
    content_lengths_differ_ = true;
  open_field_ = field_kind::none;
  value_sink_ = nullptr;
}

head_parser::status head_parser::end_of_head() {
  request& r = req_;
  if (host_count_ > 1) return finish(failure_kind::malformed);

  // On HTTP/1.0 a Transfer-Encoding is ignored altogether; from 1.1 on only one "chunked" is
  // understood, and it overrides any Content-Length.
  const bool is_head = r.method == "HEAD";
  bool chunked = false;
  if (r.at_least_1_1() && transfer_encoding_count_ > 0) {
    if (transfer_encoding_count_ > 1 ||
        !ascii_iequals(trim_framing_value(transfer_encoding_first_), "chunked"))
      return finish(failure_kind::unsupported_transfer_coding);
    chunked = true;
    if (is_head)
      r.head_chunked = true;  // a HEAD has no body: what follows is the next request head
    else
      r.framing = body_framing::chunked;
  }
  if (!chunked && content_length_count_ > 0) {
    if (content_lengths_differ_) return finish(failure_kind::malformed);
    const std::string_view value = trim_framing_value(content_length_first_);
    if (is_head) {
      if (value != "0") return finish(failure_kind::malformed);
    } else if (!value.empty()) {
      if (!parse_content_length(value, r.content_length)) return finish(failure_kind::malformed);
      if (r.content_length > 0) r.framing = body_framing::content_length;
    }
  }

  const bool pri_star = r.method == "PRI" && r.target == "*";
  if (!(r.major == 1 || (r.major == 2 && r.minor == 0 && pri_star)))
    return finish(failure_kind::status_error, status_reason::unsupported_version);
  // The first bytes of an HTTP/2 connection preface read as this request; it gets a plain answer.
  r.is_preface = pri_star && r.proto == "HTTP/2.0" && field_count_ == 0;
  if (r.at_least_1_1() && host_count_ == 0 && !r.is_preface && r.method != "CONNECT")
    return finish(failure_kind::status_error, status_reason::missing_host);
  if (host_count_ == 1 && !valid_host_header(host_first_))
    return finish(failure_kind::status_error, status_reason::malformed_host);
  if (field_fault_ != status_reason::none) return finish(failure_kind::status_error, field_fault_);

  r.host = !r.url.host.empty() ? r.url.host : std::string_view(host_first_);
  r.has_connection = connection_count_ > 0;
  r.connection_first = connection_first_;
  r.expect_first = expect_first_;
  r.framing_ambiguous = transfer_encoding_count_ > 0 && (content_length_count_ > 0 || !r.at_least_1_1() || is_head);
  if (r.is_preface) {
    r.framing = body_framing::undeclared;
    r.close_wish = true;
  } else if (r.framing_ambiguous) {
    r.close_wish = true;
  } else if (r.at_least_1_1()) {
    r.close_wish = r.connection_has_close;
  } else {
    r.close_wish = !r.connection_has_keep_alive || r.connection_has_close;
  }

  // An expectation the server cannot meet is answered as a normal 417 response, so the record
  // stays complete.
  if (!expect_first_.empty() && !has_token_boundary(expect_first_, "100-continue"))
    return finish(failure_kind::expectation_failed);
  return finish(failure_kind::none);
}

}  // namespace http
