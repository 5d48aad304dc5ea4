// Tests of the chunked body decoder: a table of raw bodies, each fed whole and one byte at a time
// the way a connection feeds it, and the data limit that pauses it mid-chunk.
#include "http/chunked.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace http {
namespace {

using status = chunked_decoder::status;

constexpr std::uint64_t unlimited = std::numeric_limits<std::uint64_t>::max();
constexpr std::size_t read_buffer = 4096;

struct outcome {
  status state;
  std::size_t consumed;
  std::uint64_t data;
};

outcome feed_whole(std::string_view in, bool eof) {
  chunked_decoder d;
  const auto r = d.feed(in, unlimited, eof);
  return {r.state, r.consumed, r.data};
}

// Presents the input as a connection does: what was not taken, followed by one new byte; and, when
// the stream ends, what was not taken once more with `eof`.
outcome feed_bytewise(std::string_view in, bool eof) {
  chunked_decoder d;
  std::string pending;
  outcome total{status::need_more, 0, 0};
  auto step = [&](bool at_end) {
    const auto r = d.feed(pending, unlimited, at_end);
    EXPECT_LE(r.consumed, pending.size());
    EXPECT_LE(r.data, r.consumed);
    pending.erase(0, r.consumed);
    total = {r.state, total.consumed + r.consumed, total.data + r.data};
    // A decoder waiting on a full buffer would stall the connection for good.
    if (r.state == status::need_more) {
      EXPECT_LT(pending.size(), read_buffer);
    }
  };
  if (in.empty()) step(eof);
  for (std::size_t i = 0; i < in.size() && total.state == status::need_more; ++i) {
    pending += in[i];
    step(false);
  }
  if (eof && !in.empty() && total.state == status::need_more) step(true);
  return total;
}

// Returned const, so that "text" + repeat(...) builds a new string instead of inserting the text at the
// front of the temporary: g++ 12 at -O3 reports that insertion as an overlapping copy (a false
// -Wrestrict, GCC bug 105651).
const std::string repeat(char c, std::size_t n) { return std::string(n, c); }

// A size line of exactly `length` bytes, CR LF included, for a chunk of 5.
std::string size_line_of(std::size_t length) { return "5;" + repeat('x', length - 4) + "\r\n"; }

// A trailer section of exactly `length` bytes, its closing CR LF CR LF included.
const std::string trailer_of(std::size_t length) { return "X: " + repeat('a', length - 7) + "\r\n\r\n"; }

struct body_case {
  std::string name;
  std::string in;
  bool eof;
  status state;
  std::uint64_t data;
  std::size_t consumed;
};

std::vector<body_case> body_cases() {
  const std::string end = "0\r\n\r\n";
  const std::string next = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  return {
      // Well-formed bodies.
      {"one chunk", "5\r\nhello\r\n" + end, true, status::done, 5, 15},
      {"several chunks", "3\r\nabc\r\n1\r\nd\r\n2\r\nef\r\n" + end, true, status::done, 6, 26},
      {"no data", end, true, status::done, 0, 5},
      {"empty size line ends the data", "\r\n\r\n", true, status::done, 0, 4},
      {"bare extension ends the data", ";x\r\n\r\n", true, status::done, 0, 6},
      {"extensions", "5;a=b;c\r\nhello\r\n0;last=\"y;z\"\r\n\r\n", true, status::done, 5, 32},
      {"trailing padding", "5 \t\r\nhello\r\n0\t\r\r\n\r\n", true, status::done, 5, 19},
      {"padding after extension", "5;a \t\r\nhello\r\n" + end, true, status::done, 5, 19},
      {"size line with bare LF", "5\nhello\r\n0\n\r\n", true, status::done, 5, 13},
      {"lower and upper hex", "a\r\n" + repeat('d', 10) + "\r\nB\r\n" + repeat('d', 11) + "\r\n" + end, true,
       status::done, 21, 36},
      {"16 digits", "000000000000000a\r\n0123456789\r\n" + end, true, status::done, 10, 35},
      {"chunk larger than the buffer", "2001\r\n" + repeat('d', 0x2001) + "\r\n" + end, true, status::done,
       0x2001, 6 + 0x2001 + 2 + 5},
      {"size line of 4095 bytes", size_line_of(4095) + "hello\r\n" + end, true, status::done, 5, 4095 + 12},

      // Size line faults.
      {"17 digits", "0000000000000000a\r\n0123456789\r\n" + end, true, status::failed, 0, 0},
      {"size line of 4096 bytes", size_line_of(4096) + "hello\r\n" + end, true, status::failed, 0, 0},
      {"no LF in exactly 4095 bytes", "5;" + repeat('x', 4093), false, status::failed, 0, 0},
      {"no LF in a long line", "5" + repeat(' ', 5000), false, status::failed, 0, 0},
      {"space before extension", "5 ;a\r\nhello\r\n" + end, true, status::failed, 0, 0},
      {"space inside size", "5 5\r\n", true, status::failed, 0, 0},
      {"leading space", " 5\r\nhello\r\n" + end, true, status::failed, 0, 0},
      {"not hex", "g\r\n", true, status::failed, 0, 0},
      {"hex prefix", "0x5\r\nhello\r\n" + end, true, status::failed, 0, 0},
      {"sign", "+5\r\nhello\r\n" + end, true, status::failed, 0, 0},
      {"bad second size line", "5\r\nhello\r\nz\r\n", true, status::failed, 5, 10},

      // The CR LF after data.
      {"other byte after data", "5\r\nhelloX\r\n" + end, true, status::failed, 5, 8},
      {"other byte and LF after data", "5\r\nhelloX\n" + end, true, status::failed, 5, 8},
      {"bare LF after data", "5\r\nhello\n" + end, true, status::failed, 5, 8},
      {"CR without LF after data", "5\r\nhello\rX" + end, true, status::failed, 5, 8},
      {"data longer than its size", "4\r\nhello\r\n" + end, true, status::failed, 4, 7},

      // End of stream inside the body.
      {"empty stream", "", true, status::failed, 0, 0},
      {"eof mid size line", "5", true, status::failed, 0, 0},
      {"eof mid data", "5\r\nhel", true, status::failed, 3, 6},
      {"eof before CR LF", "5\r\nhello", true, status::failed, 5, 8},
      {"eof between CR and LF", "5\r\nhello\r", true, status::failed, 5, 8},
      {"eof before last chunk", "5\r\nhello\r\n", true, status::failed, 5, 10},
      {"eof after last size line", "0\r\n", true, status::failed, 0, 3},
      {"eof after CR of last line", "0\r\n\r", true, status::failed, 0, 3},
      {"eof mid trailer", "0\r\nX: y\r\n", true, status::failed, 0, 3},

      // Incomplete without end of stream: the unfinished element is left in place.
      {"waiting for the stream", "", false, status::need_more, 0, 0},
      {"waiting mid size line", "5;ext", false, status::need_more, 0, 0},
      {"waiting mid data", "5\r\nhel", false, status::need_more, 3, 6},
      {"waiting between CR and LF", "5\r\nhello\r", false, status::need_more, 5, 8},
      {"waiting mid trailer", "0\r\nX: y\r\n", false, status::need_more, 0, 3},
      {"waiting for 4094-byte line", "5;" + repeat('x', 4092), false, status::need_more, 0, 0},

      // Trailers.
      {"trailer fields", "0\r\nExpires: never\r\nX-A: 1\r\n\r\n", true, status::done, 0, 29},
      {"folded trailer", "0\r\nX: a\r\n\t b\r\n c\r\n\r\n", true, status::done, 0, 20},
      {"trailer with bare LF lines", "0\r\nX: a\nY: b\r\n\r\n", true, status::done, 0, 16},
      {"trailer with empty name", "0\r\n: a\r\n\r\n", true, status::done, 0, 10},
      {"trailer line without colon", "0\r\nX: a\r\nNoColon\r\n\r\n", true, status::failed, 0, 3},
      {"trailer starting with space", "0\r\n X: a\r\n\r\n", true, status::failed, 0, 3},
      {"trailer starting with tab", "0\r\n\tX: a\r\n\r\n", true, status::failed, 0, 3},
      {"trailer ending in bare LFs only", "0\r\nX: a\n\n", true, status::failed, 0, 3},
      {"trailer of 4096 bytes", "0\r\n" + trailer_of(4096), true, status::done, 0, 3 + 4096},
      {"trailer of 4097 bytes", "0\r\n" + trailer_of(4097), true, status::failed, 0, 3},
      {"no terminator in 4096 bytes", "0\r\nX: " + repeat('a', 5000), false, status::failed, 0, 3},
      // The section ends at its first empty line even when a CR LF CR LF comes only later.
      {"trailer ends at first empty line", "0\r\nX: a\n\n" + next, true, status::done, 0, 9},

      // Bytes after the body belong to the next request.
      {"pipelined request", "5\r\nhello\r\n" + end + next, false, status::done, 5, 15},
      {"pipelined after trailer", "0\r\nX: a\r\n\r\n" + next, false, status::done, 0, 11},
      {"pipelined CR LF", "0\r\n\r\n\r\n", false, status::done, 0, 5},
  };
}

TEST(chunked_decoder, bodies_whole_and_bytewise) {
  for (const auto& c : body_cases()) {
    SCOPED_TRACE(c.name);
    for (const bool bytewise : {false, true}) {
      SCOPED_TRACE(bytewise ? "one byte at a time" : "whole");
      const outcome got = bytewise ? feed_bytewise(c.in, c.eof) : feed_whole(c.in, c.eof);
      EXPECT_EQ(got.state, c.state);
      EXPECT_EQ(got.data, c.data);
      EXPECT_EQ(got.consumed, c.consumed);
    }
  }
}

TEST(chunked_decoder, largest_size_does_not_overflow) {
  chunked_decoder d;
  const auto r = d.feed("ffffffffffffffff\r\nabc", unlimited, false);
  EXPECT_EQ(r.state, status::need_more);
  EXPECT_EQ(r.data, 3u);
  EXPECT_EQ(r.consumed, 21u);
  EXPECT_EQ(d.feed("", unlimited, true).state, status::failed);
}

TEST(chunked_decoder, data_limit_pauses_mid_chunk_and_resumes) {
  const std::string body = "a\r\n0123456789\r\n0\r\n\r\nNEXT";
  chunked_decoder d;

  auto r = d.feed(body, 4, false);
  EXPECT_EQ(r.state, status::need_more);
  EXPECT_EQ(r.consumed, 7u);  // the size line and 4 data bytes
  EXPECT_EQ(r.data, 4u);

  // A paused decoder is not at fault at the end of stream: the bytes are there, just not taken.
  std::string_view rest = std::string_view(body).substr(7);
  r = d.feed(rest, 4, true);
  EXPECT_EQ(r.state, status::need_more);
  EXPECT_EQ(r.consumed, 4u);
  EXPECT_EQ(r.data, 4u);

  rest.remove_prefix(4);
  r = d.feed(rest, 100, true);
  EXPECT_EQ(r.state, status::done);
  EXPECT_EQ(r.consumed, 9u);
  EXPECT_EQ(r.data, 2u);
}

TEST(chunked_decoder, zero_limit_takes_framing_only) {
  chunked_decoder d;
  auto r = d.feed("5\r\nhello\r\n0\r\n\r\n", 0, false);
  EXPECT_EQ(r.state, status::need_more);
  EXPECT_EQ(r.consumed, 3u);
  EXPECT_EQ(r.data, 0u);

  // A body without data needs no limit at all.
  d.reset();
  r = d.feed("0\r\n\r\n", 0, false);
  EXPECT_EQ(r.state, status::done);
  EXPECT_EQ(r.consumed, 5u);
}

TEST(chunked_decoder, limit_met_at_chunk_end_still_takes_the_end) {
  chunked_decoder d;
  const auto r = d.feed("5\r\nhello\r\n0\r\n\r\n", 5, false);
  EXPECT_EQ(r.state, status::done);
  EXPECT_EQ(r.consumed, 15u);
  EXPECT_EQ(r.data, 5u);
}

TEST(chunked_decoder, final_states_take_nothing_more) {
  chunked_decoder d;
  ASSERT_EQ(d.feed("0\r\n\r\n", unlimited, false).state, status::done);
  auto r = d.feed("5\r\nhello\r\n", unlimited, false);
  EXPECT_EQ(r.state, status::done);
  EXPECT_EQ(r.consumed, 0u);

  d.reset();
  ASSERT_EQ(d.feed("x\r\n", unlimited, false).state, status::failed);
  r = d.feed("0\r\n\r\n", unlimited, false);
  EXPECT_EQ(r.state, status::failed);
  EXPECT_EQ(r.consumed, 0u);
}

TEST(chunked_decoder, reset_mid_body_starts_over) {
  chunked_decoder d;
  ASSERT_EQ(d.feed("5\r\nhe", unlimited, false).state, status::need_more);
  d.reset();
  const auto r = d.feed("3\r\nabc\r\n0\r\n\r\n", unlimited, false);
  EXPECT_EQ(r.state, status::done);
  EXPECT_EQ(r.data, 3u);
  EXPECT_EQ(r.consumed, 13u);
}

}  // namespace
}  // namespace http
