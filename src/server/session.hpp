// session: what a connection holds only while it is busy: the read buffer, the queue of response
// bytes and the pipe that sends the large ones, the head parser, the request body, the writer and the routing
// scratch. Busy connections take one from their loop's spare sessions (loop_context) and give it back when
// they go idle or end, so an idle connection costs no more than its descriptor state.
//
// Held by one connection at a time, on its loop's thread.
#pragma once

#include <cstddef>
#include <cstring>

#include "http/chunked.hpp"
#include "http/head_parser.hpp"
#include "http/http_date.hpp"
#include "http/request_body.hpp"
#include "io/body_pipes.hpp"
#include "server/dispatch.hpp"
#include "server/out_queue.hpp"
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
  response_writer writer;
  routing_scratch scratch;
  // The head of the last request, when its answer may be given again to a request of the same bytes
  // (see the connection task). The session, and so the head, may pass to another connection of the
  // loop, which may serve other routes: the answer is given again only through the routes that gave
  // it.
  static constexpr std::size_t repeat_limit = 256;

  // Whether a head is remembered that `routes` answered.
  bool holds_head_for(const router* routes) const { return repeat_size_ != 0 && repeat_routes_ == routes; }
  // Whether the buffered input begins with the remembered head; if so, takes it from the buffer.
  bool take_remembered_head() {
    if (buffered() < repeat_size_ || std::memcmp(rbuf + rpos, repeat_head_, repeat_size_) != 0) return false;
    rpos += repeat_size_;
    return true;
  }
  // Remembers the `size` bytes just taken from the buffer, answered through `routes`; a head longer
  // than repeat_limit is not remembered.
  void remember_head(std::size_t size, const router* routes) {
    if (size > repeat_limit) return;
    std::memcpy(repeat_head_, rbuf + rpos - size, size);
    repeat_size_ = size;
    repeat_routes_ = routes;
  }
  void forget_head() { repeat_size_ = 0; }

  std::size_t buffered() const { return rend - rpos; }

 private:
  std::size_t repeat_size_ = 0;  // 0: none remembered
  const router* repeat_routes_ = nullptr;
  char repeat_head_[repeat_limit];
};

}  // namespace http
