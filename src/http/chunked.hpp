// Decoder of a chunked request body: size lines, chunk data, the CR LF after each chunk and the
// trailer section. A pure state machine over bytes in memory; the data is counted, never kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace http {

// A size line (with its LF) must be shorter than this, and a trailer section must end within this
// many bytes of its start. Both equal the connection's read buffer, so the decoder can wait for a
// whole line or section without ever asking the caller for more than its buffer holds.
inline constexpr std::size_t chunk_size_line_limit = 4096;
inline constexpr std::size_t chunk_trailer_limit = 4096;
// Sixteen hex digits are the most that fit a 64-bit size; leading zeros count too.
inline constexpr std::size_t chunk_size_max_digits = 16;

// One body at a time; not thread-safe. A default-constructed decoder is ready for a body.
class chunked_decoder {
 public:
  enum class status { need_more, done, failed };
  struct result {
    status state;
    std::size_t consumed;  // bytes of `in` taken (framing and data)
    std::uint64_t data;    // how many of those were data bytes
  };

  // Forgets the current body; the next feed starts at a size line.
  void reset();

  // Takes bytes of the body from `in`: framing, and at most `max_data` data bytes, which the caller
  // counts and throws away. A size line or trailer section is taken only whole; until it is
  // complete the bytes stay in `in`, and the caller presents them again with more after them (at
  // most 4096 bytes from the first one not taken are ever needed). `eof`: nothing follows `in`.
  // need_more: the bytes not taken are needed again, followed by more; with `eof` this happens only
  //            when `max_data` stopped it.
  // done:      the body has ended; bytes after it are never taken, and later feeds take nothing.
  // failed:    a framing fault or an end of stream inside the body; `consumed` counts the bytes
  //            taken before the fault, and later feeds take nothing.
  result feed(std::string_view in, std::uint64_t max_data, bool eof);

 private:
  enum class stage { size_line, data, data_end, trailer, done, failed };

  // Each takes one framing element from the front of `in` and moves to the next stage, returning
  // its length; 0 means wait for more bytes, or a fault when the stage became `failed`.
  std::size_t take_size_line(std::string_view in, bool eof);
  std::size_t take_data_end(std::string_view in, bool eof);
  std::size_t take_trailer(std::string_view in, bool eof);

  stage stage_ = stage::size_line;
  std::uint64_t chunk_left_ = 0;  // data bytes of the current chunk not yet taken
};

}  // namespace http
