// Readers of one field value as it arrives in pieces, for the few fields whose values the head
// checks read: each keeps a fixed-size result however long the value is, and gives the answer a
// reader of the whole value would give. Each byte moves a small state, so a value may be cut
// anywhere between two pieces. The members are defined here, inline, because the parser's line
// reader is compiled as one piece with them: a call for every piece of a value would cost a
// typical head a few per cent more instructions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include <string_view>

#include "http/chars.hpp"

namespace http {

// Finds the tokens of a field value as it arrives in pieces: which of up to two tokens (lower
// case, at most `max_token` bytes, free of blanks and commas) equals, without regard to ASCII case,
//  - a word of the value: a run between commas, spaces and tabs. That is exactly a boundary match
//    of the token (a space, comma, tab or the value's end on both sides);
//  - an element of the value: a run between commas, trimmed of spaces and tabs. As tokens hold no
//    blank, such an element is one that holds exactly one word.
// Results gather over every value fed until reset().
class token_scan {
 public:
  static constexpr std::size_t max_token = 12;

  constexpr explicit token_scan(std::string_view first, std::string_view second = {})
      : tokens_{first, second} {}
  void reset();
  void feed(std::string_view piece);
  void end_value();  // the value has ended: its last word and element are complete
  bool word_found(int token) const { return word_found_[token]; }
  bool element_found(int token) const { return element_found_[token]; }

 private:
  void end_word();
  void end_element();

  std::string_view tokens_[2];
  bool word_found_[2] = {false, false};
  bool element_found_[2] = {false, false};
  char word_[max_token] = {};  // the current word's bytes, lower-cased
  std::uint8_t word_len_ = 0;
  bool word_long_ = false;          // the current word is longer than any token
  std::uint8_t element_words_ = 0;  // words in the current element so far (counted up to 2)
  std::int8_t element_token_ = -1;  // the token its one word equals, if any
};

// A framing value (Content-Length, Transfer-Encoding) as it arrives in pieces, trimmed of spaces,
// tabs, CR and LF at both ends: whether it is empty, whether it is "chunked" in any case, and its
// value as a decimal number of digits only. Two values of which either is not such a number are
// reported as different texts even when equal; every use of that answer fails the request anyway.
class framing_value {
 public:
  void reset() { *this = framing_value{}; }
  void feed(std::string_view piece);
  bool empty() const { return len_ == 0; }
  bool is_chunked() const;
  bool is_zero_text() const { return len_ == 1 && number_ok() && value_ == 0; }  // exactly "0"
  bool number(std::int64_t& out) const;  // digits only, at most 2^63 - 1
  bool same_text(const framing_value& other) const;

 private:
  // Framing values are also trimmed of CR and LF: a stray CR (from "\r\r\n") must not turn a
  // length or a coding into a different one.
  static constexpr bool is_trimmed(char c) { return is_blank(c) || c == '\r' || c == '\n'; }
  bool number_ok() const { return digits_ && !overflow_; }

  std::size_t len_ = 0;  // bytes of the trimmed text so far
  std::int64_t value_ = 0;
  char word_[7] = {};         // the first bytes, lower-cased, for the "chunked" test
  bool pending_gap_ = false;  // trimmed bytes follow the text; more text would make them inner
  bool inner_gap_ = false;    // the text holds a blank, CR or LF
  bool digits_ = true;
  bool overflow_ = false;
};

inline void token_scan::reset() {
  word_found_[0] = word_found_[1] = false;
  element_found_[0] = element_found_[1] = false;
  word_len_ = 0;
  word_long_ = false;
  element_words_ = 0;
  element_token_ = -1;
}

inline void token_scan::feed(std::string_view piece) {
  for (const char c : piece) {
    if (c == ',') {
      end_word();
      end_element();
    } else if (is_blank(c)) {
      end_word();
    } else if (word_len_ < max_token) {
      word_[word_len_++] = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
    } else {
      word_long_ = true;
    }
  }
}

inline void token_scan::end_value() {
  end_word();
  end_element();
}

inline void token_scan::end_word() {
  if (word_len_ == 0) return;
  int match = -1;
  if (!word_long_) {
    const std::string_view word(word_, word_len_);
    for (int i = 0; i < 2; ++i)
      if (word == tokens_[i]) match = i;
  }
  if (match >= 0) word_found_[match] = true;
  if (element_words_ < 2) ++element_words_;
  element_token_ = static_cast<std::int8_t>(match);
  word_len_ = 0;
  word_long_ = false;
}

inline void token_scan::end_element() {
  if (element_words_ == 1 && element_token_ >= 0) element_found_[element_token_] = true;
  element_words_ = 0;
  element_token_ = -1;
}

inline void framing_value::feed(std::string_view piece) {
  constexpr std::int64_t max = std::numeric_limits<std::int64_t>::max();
  for (const char c : piece) {
    if (is_trimmed(c)) {
      if (len_ > 0) pending_gap_ = true;
      continue;
    }
    if (pending_gap_) {
      inner_gap_ = true;
      digits_ = false;
      pending_gap_ = false;
    }
    ++len_;
    if (digits_) {
      if (!is_digit(c)) {
        digits_ = false;
      } else if (!overflow_) {
        const int d = c - '0';
        if (value_ > (max - d) / 10)
          overflow_ = true;
        else
          value_ = value_ * 10 + d;
      }
    }
    if (len_ <= sizeof word_) word_[len_ - 1] = static_cast<char>(ascii_lower(static_cast<unsigned char>(c)));
  }
}

inline bool framing_value::is_chunked() const {
  return !inner_gap_ && len_ == sizeof word_ && std::string_view(word_, sizeof word_) == "chunked";
}

inline bool framing_value::number(std::int64_t& out) const {
  if (!number_ok()) return false;
  out = value_;
  return true;
}

// Digit strings whose values fit are equal exactly when their lengths and values are: the length
// fixes the leading zeros.
inline bool framing_value::same_text(const framing_value& other) const {
  if (empty() || other.empty()) return empty() && other.empty();
  return number_ok() && other.number_ok() && len_ == other.len_ && value_ == other.value_;
}

}  // namespace http
