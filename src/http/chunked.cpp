// The chunked body decoder: one stage per framing element, each taken whole or not at all, so the
// caller's buffer only ever has to hold the element being waited for.
#include "http/chunked.hpp"

#include <algorithm>

#include "http/chars.hpp"

namespace http {

namespace {

constexpr std::string_view section_end = "\r\n\r\n";

bool is_size_line_padding(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// Reads the size from a size line (with or without its LF). Trailing padding goes first and the
// extension after it, so "5;x \r\n" is 5 but "5 ;x" is not: its space then stands inside the size.
bool parse_chunk_size(std::string_view line, std::uint64_t& size) {
  while (!line.empty() && is_size_line_padding(line.back())) line.remove_suffix(1);
  line = line.substr(0, line.find(';'));
  if (line.size() > chunk_size_max_digits) return false;
  size = 0;  // an empty size is a last chunk
  for (char c : line) {
    const auto u = static_cast<unsigned char>(c);
    if (!is_hex_digit(u)) return false;
    size = size << 4 | static_cast<std::uint64_t>(hex_value(u));
  }
  return true;
}

// Checks the trailer lines of `section`, which holds "\r\n\r\n" and so an empty line. Returns the
// length up to and including the first empty line, or 0 if a line breaks the field-line rules.
std::size_t trailer_length(std::string_view section) {
  std::size_t pos = 0;
  bool first = true;
  for (;;) {
    const std::size_t lf = section.find('\n', pos);
    if (lf == std::string_view::npos) return 0;  // not reached while the section holds "\r\n\r\n"
    std::string_view line = section.substr(pos, lf - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = lf + 1;
    if (line.empty()) return pos;
    // A folded line continues the field before it, so it cannot come first and needs no colon.
    const bool folded = line.front() == ' ' || line.front() == '\t';
    if (folded ? first : line.find(':') == std::string_view::npos) return 0;
    first = false;
  }
}

}  // namespace

void chunked_decoder::reset() {
  stage_ = stage::size_line;
  chunk_left_ = 0;
}

std::size_t chunked_decoder::take_size_line(std::string_view in, bool eof) {
  // The LF must be among the first 4095 bytes: the line including it is shorter than 4096.
  const std::string_view window = in.substr(0, chunk_size_line_limit - 1);
  const std::size_t lf = window.find('\n');
  if (lf == std::string_view::npos) {
    if (eof || window.size() == chunk_size_line_limit - 1) stage_ = stage::failed;
    return 0;
  }
  std::uint64_t size = 0;
  if (!parse_chunk_size(in.substr(0, lf + 1), size)) {
    stage_ = stage::failed;
    return 0;
  }
  chunk_left_ = size;
  stage_ = size == 0 ? stage::trailer : stage::data;
  return lf + 1;
}

std::size_t chunked_decoder::take_data_end(std::string_view in, bool eof) {
  // Fails on a wrong first byte at once: waiting for the second could not make it right.
  if (!in.empty() && in[0] != '\r') {
    stage_ = stage::failed;
    return 0;
  }
  if (in.size() < 2) {
    if (eof) stage_ = stage::failed;
    return 0;
  }
  if (in[1] != '\n') {
    stage_ = stage::failed;
    return 0;
  }
  stage_ = stage::size_line;
  return 2;
}

std::size_t chunked_decoder::take_trailer(std::string_view in, bool eof) {
  if (in.size() < 2) {
    if (eof) stage_ = stage::failed;
    return 0;
  }
  if (in.starts_with("\r\n")) {
    stage_ = stage::done;
    return 2;
  }
  // The whole section is looked at once, so it must end within the bytes the caller can buffer.
  const std::string_view window = in.substr(0, chunk_trailer_limit);
  const std::size_t end = window.find(section_end);
  if (end == std::string_view::npos) {
    if (eof || window.size() == chunk_trailer_limit) stage_ = stage::failed;
    return 0;
  }
  const std::size_t length = trailer_length(window.substr(0, end + section_end.size()));
  stage_ = length == 0 ? stage::failed : stage::done;
  return length;
}

chunked_decoder::result chunked_decoder::feed(std::string_view in, std::uint64_t max_data, bool eof) {
  std::size_t pos = 0;
  std::uint64_t data = 0;
  for (;;) {
    const std::string_view rest = in.substr(pos);
    std::size_t taken = 0;
    switch (stage_) {
      case stage::size_line:
        taken = take_size_line(rest, eof);
        break;
      case stage::data:
        taken = static_cast<std::size_t>(
            std::min({chunk_left_, max_data - data, static_cast<std::uint64_t>(rest.size())}));
        if (taken == 0 && rest.empty() && eof) stage_ = stage::failed;
        chunk_left_ -= taken;
        data += taken;
        if (chunk_left_ == 0) stage_ = stage::data_end;
        break;
      case stage::data_end:
        taken = take_data_end(rest, eof);
        break;
      case stage::trailer:
        taken = take_trailer(rest, eof);
        break;
      case stage::done:
        return {status::done, pos, data};
      case stage::failed:
        return {status::failed, pos, data};
    }
    if (taken == 0 && stage_ != stage::failed) return {status::need_more, pos, data};
    pos += taken;
  }
}

}  // namespace http
