// session: what a connection holds only while it is busy: the read buffer, the queue of response
// bytes and the pipe that sends the large ones, the head parser, the request body, the writer, the
// routing scratch and the repeat cache. Busy connections take one from their loop's spare sessions
// (loop_context) and give it back when they go idle or end, so an idle connection costs no more than its
// descriptor state.
//
// Held by one connection at a time, on its loop's thread.
#pragma once

#include <cstddef>

#include "http/chunked.hpp"
#include "http/head_parser.hpp"
#include "http/http_date.hpp"
#include "http/request_body.hpp"
#include "io/body_pipes.hpp"
#include "server/dispatch.hpp"
#include "server/out_queue.hpp"
#include "server/repeat_cache.hpp"
#include "server/response_writer.hpp"

namespace http {

inline constexpr std::size_t read_buffer_size = 4096;
// The chunk decoder waits for a whole size line or trailer section in the read buffer.
static_assert(chunk_size_line_limit <= read_buffer_size && chunk_trailer_limit <= read_buffer_size);

struct session {
  // `dates`: the Date text of the loop the session serves on.
  explicit session(date_cache& dates) : writer(dates) {}
  session(const session&) = delete;
  session& operator=(const session&) = delete;

  char rbuf[read_buffer_size];
  std::size_t rpos = 0;  // unconsumed input is rbuf[rpos, rend)
  std::size_t rend = 0;
  out_queue out;
  io::splice_pipe pipe;  // for the pieces of `out` that go out of a piped file block
  head_parser parser;
  request_body body;
  connection_writer writer;
  routing_scratch scratch;
  repeat_cache repeats;  // the last answer, given again to a head of the same bytes

  std::size_t buffered() const { return rend - rpos; }
};

}  // namespace http
