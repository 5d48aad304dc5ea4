// The connection loop: read a head, check it, dispatch, finish the response, close what is left of
// the request body, then reuse the connection, or end it at once or with the lingering close.
//
// Buffers live in a session taken from a per-loop pool while the connection is busy; an idle
// connection with nothing buffered gives its session back and keeps only its descriptor state.
// Responses to pipelined requests that are already buffered are collected and leave in one write;
// the queue is always flushed before the task waits for input or a timer, and before it closes.
#include "http/connection.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "http/chunked.hpp"
#include "http/head_parser.hpp"
#include "http/out_queue.hpp"
#include "http/replies.hpp"
#include "http/response_writer.hpp"
#include "http/routing.hpp"

namespace http {
namespace {

constexpr std::size_t read_buffer_size = 4096;
// The default limit on a request head (1 MiB) plus the size of the read buffer.
constexpr std::size_t head_budget = 1048576 + 4096;
constexpr std::uint64_t options_body_limit = 4096;
constexpr auto lingering_delay = std::chrono::milliseconds(500);

struct session {
  char rbuf[read_buffer_size];
  std::size_t rpos = 0;  // unconsumed input is rbuf[rpos, rend)
  std::size_t rend = 0;
  out_queue out;
  head_parser parser;
  chunked_decoder chunked;
  body_state body;
  response_writer writer;
  routing_scratch scratch;

  std::size_t buffered() const { return rend - rpos; }
};

// Sessions are reused by the loop's connections; a few spare ones are kept for the next busy one.
constexpr std::size_t max_spare_sessions = 64;
thread_local std::vector<std::unique_ptr<session>> spare_sessions;

session* acquire_session() {
  if (spare_sessions.empty()) return new session;
  session* s = spare_sessions.back().release();
  spare_sessions.pop_back();
  return s;
}

void release_session(session* s) {
  s->rpos = s->rend = 0;
  s->out.reset();
  s->parser.reset(false);  // a spare session must not hold on to an oversized request line
  if (spare_sessions.size() < max_spare_sessions) {
    spare_sessions.emplace_back(s);
  } else {
    delete s;
  }
}

struct connection {
  io::event_loop& loop;
  io::task_link link;
  io::fd_state fs;
  session* s = nullptr;
  bool eof = false;          // the peer's end of stream has been read
  bool write_error = false;  // a write failed: nothing more is sent

  connection(io::event_loop& l, int fd) : loop(l) {
    fs.fd = fd;
    loop.attach(link);
  }
  ~connection() {
    io::event_loop::detach(link);
    if (s) release_session(s);
    if (fs.fd >= 0) ::close(fs.fd);
  }
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;
};

enum class read_status { got, would_block, eof, error };

// One non-blocking read into the free end of the read buffer, at most `limit` bytes.
read_status read_more(connection& c, std::size_t limit, std::size_t& got) {
  session& s = *c.s;
  got = 0;
  if (s.rpos == s.rend) {
    s.rpos = s.rend = 0;
  } else if (s.rend == read_buffer_size && s.rpos > 0) {
    std::memmove(s.rbuf, s.rbuf + s.rpos, s.buffered());
    s.rend -= s.rpos;
    s.rpos = 0;
  }
  std::size_t room = std::min(read_buffer_size - s.rend, limit);
  // Callers only ask for more when the buffered bytes cannot satisfy them, which never fills the
  // buffer; a full one here would be a fault, and must not be mistaken for the end of stream.
  if (room == 0) return read_status::error;
  for (;;) {
    ssize_t n = ::recv(c.fs.fd, s.rbuf + s.rend, room, 0);  // straight to the socket, past the file layer
    if (n > 0) {
      s.rend += static_cast<std::size_t>(n);
      got = static_cast<std::size_t>(n);
      // A short read emptied the socket; anything arriving later raises a new edge.
      if (got < room && !c.fs.hup) c.fs.readable = false;
      return read_status::got;
    }
    if (n == 0) {
      c.eof = true;
      return read_status::eof;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      c.fs.readable = false;
      return read_status::would_block;
    }
    return read_status::error;
  }
}

// A connection joins the loop's epoll set only when it first has to wait: one that is answered and
// closed straight after it was accepted (a single request asking to close) never costs a
// registration. False when the loop refuses it; the connection cannot go on then.
bool ensure_registered(connection& c) { return c.fs.registered || c.loop.add(c.fs) == 0; }

// Sends what the queue holds. Returns false when the socket is full and the rest must wait.
// `closing`: the connection ends right after these bytes. They are then held back as more is to
// come, so that the end of stream the close sends leaves in the same segment as the last of them.
bool try_flush(connection& c, bool closing = false) {
  out_queue& q = c.s->out;
  while (!q.empty()) {
    ssize_t w;
    int file_fd;
    off_t offset;
    std::size_t size;
    if (q.front_file(file_fd, offset, size)) {
      w = ::sendfile(c.fs.fd, file_fd, &offset, size);
    } else {
      iovec iov[64];
      bool file_follows;
      int n = q.gather(iov, 64, &file_follows);
      // A head followed by a body from the file: let the kernel pack them into full segments.
      const int flags = MSG_NOSIGNAL | (file_follows || closing ? MSG_MORE : 0);
      // One buffer (the usual single response) takes send, which spares the kernel importing an
      // iovec array; measured a few percent of keep-alive throughput.
      if (n == 1) {
        w = ::send(c.fs.fd, iov[0].iov_base, iov[0].iov_len, flags);
      } else {
        msghdr m{};
        m.msg_iov = iov;
        m.msg_iovlen = static_cast<std::size_t>(n);
        w = ::sendmsg(c.fs.fd, &m, flags);
      }
    }
    if (w >= 0) {
      q.consume(static_cast<std::size_t>(w));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      c.fs.writable = false;
      return false;
    }
    q.fail();
    c.write_error = true;
    return true;
  }
  return true;
}

io::task<void> flush_slow(connection& c, bool closing = false) {
  if (!ensure_registered(c)) {
    c.s->out.fail();
    c.write_error = true;
    co_return;
  }
  do {
    co_await c.loop.writable(c.fs);
  } while (!try_flush(c, closing));
}

// Flushes, then waits until the socket has input again. A socket the loop refuses to watch counts
// as a failed one.
io::task<void> wait_readable(connection& c) {
  if (!try_flush(c)) co_await flush_slow(c);
  if (c.write_error) co_return;
  if (!ensure_registered(c)) {
    c.write_error = true;
    co_return;
  }
  co_await c.loop.readable(c.fs);
}

struct discard_result {
  std::uint64_t count;
  discard_outcome outcome;
};

// Reads and throws away up to `limit` bytes of the request body. Through the 100-continue wrapper,
// the first read sends the interim reply if the offer still stands.
io::task<discard_result> discard_body(connection& c, std::uint64_t limit, bool through_wrapper) {
  session& s = *c.s;
  body_state& b = s.body;
  if (through_wrapper && b.continue_wrapped && b.continue_permitted) {
    b.continue_permitted = false;
    s.out.append("HTTP/1.1 100 Continue\r\n\r\n");
    if (!try_flush(c)) co_await flush_slow(c);
  }
  std::uint64_t count = 0;
  for (;;) {
    // Reaching the limit ends the read even when the body's end is right there.
    if (count == limit) co_return discard_result{count, discard_outcome::limit};
    if (b.end_reached) {
      if (through_wrapper) b.continue_saw_end = true;
      co_return discard_result{count, discard_outcome::ended};
    }
    bool progress = false;
    if (b.framing == body_framing::content_length) {
      std::uint64_t take = std::min<std::uint64_t>({s.buffered(), b.remaining, limit - count});
      s.rpos += take;
      b.remaining -= take;
      count += take;
      if (b.remaining == 0) b.end_reached = true;
      progress = take > 0;
    } else {
      auto r = s.chunked.feed({s.rbuf + s.rpos, s.buffered()}, limit - count, c.eof);
      s.rpos += r.consumed;
      count += r.data;
      if (r.state == chunked_decoder::status::done) b.end_reached = true;
      if (r.state == chunked_decoder::status::failed) co_return discard_result{count, discard_outcome::failed};
      progress = r.consumed > 0 || r.state == chunked_decoder::status::done;
    }
    if (progress) continue;
    if (c.eof) co_return discard_result{count, discard_outcome::failed};
    std::size_t got;
    read_status rs = read_more(c, std::numeric_limits<std::size_t>::max(), got);
    if (rs == read_status::error) co_return discard_result{count, discard_outcome::failed};
    if (rs == read_status::would_block) {
      co_await wait_readable(c);
      if (c.write_error) co_return discard_result{count, discard_outcome::failed};
    }
  }
}

// End of request: close what is left of the body so the connection can carry the next one.
io::task<void> close_body(connection& c, const request& req) {
  body_state& b = c.s->body;
  if (b.end_reached || b.closed) co_return;
  b.closed = true;
  if (b.framing == body_framing::content_length) {
    if (req.close_wish) co_return;  // the connection ends anyway: nothing to read
    if (b.remaining > response_writer::discard_limit) {
      b.closed_early = true;
      co_return;
    }
  }
  discard_result r = co_await discard_body(c, response_writer::discard_limit, false);
  if (r.count == response_writer::discard_limit) b.closed_early = true;
}

io::task<void> end_lingering(connection& c) {
  if (!try_flush(c, true)) co_await flush_slow(c, true);
  ::shutdown(c.fs.fd, SHUT_WR);
  co_await c.loop.sleep_for(lingering_delay);
}

io::task<void> end_at_once(connection& c) {
  if (c.s && !try_flush(c, true)) co_await flush_slow(c, true);
}

}  // namespace

io::detached connection_task(io::event_loop& loop, int fd, const router& routes) {
  connection c(loop, fd);
  // The first read is tried at once: the request is often there by the time the connection is
  // taken, and a read that finds nothing registers the socket and waits as any other does.
  bool after_post = false;

  for (;;) {
    if (c.s == nullptr) {
      if (!c.fs.readable) {
        if (!ensure_registered(c)) co_return;
        co_await loop.readable(c.fs);
      }
      c.s = acquire_session();
    }
    session& s = *c.s;

    // Read the head, within its budget of bytes read from the socket.
    s.parser.reset(after_post);
    std::size_t budget = head_budget;
    failure_kind failure = failure_kind::none;
    bool took_any = false;  // the parser has taken a byte of this head (a skipped CR/LF too)
    for (;;) {
      std::size_t took = 0;
      auto st = s.parser.feed({s.rbuf + s.rpos, s.buffered()}, took, c.eof);
      s.rpos += took;
      took_any = took_any || took > 0;
      if (st == head_parser::status::done) break;
      if (st == head_parser::status::failed) {
        failure = s.parser.failure();
        break;
      }
      if (c.eof) {
        failure = s.parser.started() ? failure_kind::malformed : failure_kind::peer_gone;
        break;
      }
      if (budget == 0) {
        failure = failure_kind::head_too_large;
        break;
      }
      std::size_t got;
      read_status rs = read_more(c, budget, got);
      budget -= got;
      if (rs == read_status::error) {
        failure = failure_kind::peer_gone;
        break;
      }
      if (rs == read_status::would_block) {
        // Not a byte of the next head yet, and nothing left to send: the connection is idle, and
        // its buffers go back to the pool while it waits.
        if (!took_any && s.buffered() == 0 && s.out.empty()) {
          release_session(c.s);
          c.s = nullptr;
          break;
        }
        co_await wait_readable(c);
        if (c.write_error) co_return;
      }
    }
    if (c.s == nullptr) continue;
    // A head that failed its form checks after using up the whole budget was simply too large.
    if (budget == 0 && (failure == failure_kind::malformed || failure == failure_kind::peer_gone ||
                        failure == failure_kind::unsupported_transfer_coding))
      failure = failure_kind::head_too_large;

    if (failure == failure_kind::peer_gone) {
      co_await end_at_once(c);
      co_return;
    }
    if (failure != failure_kind::none && failure != failure_kind::expectation_failed) {
      s.out.append(fixed_reply(failure, s.parser.reason()));
      if (failure == failure_kind::head_too_large) {
        co_await end_lingering(c);
      } else {
        co_await end_at_once(c);
      }
      co_return;
    }

    const request& req = s.parser.req();
    after_post = req.method == "POST";
    s.body.reset(req);
    s.chunked.reset();
    response_writer& w = s.writer;
    w.begin(req, s.body, s.out);

    if (failure == failure_kind::expectation_failed) {
      w.set_header("Connection", "close");
      w.write_status(417);
      w.finish_response();
      co_await close_body(c, req);
      co_await end_at_once(c);
      co_return;
    }

    if (req.at_least_1_1() && req.declares_body() && req.expect_continue) {
      s.body.continue_wrapped = true;
      s.body.continue_permitted = true;
    }

    // The server's own reply to OPTIONS * reads (a bounded part of) the body before it answers.
    bool options_too_large = false;
    if (is_options_star(req) && req.declares_body()) {
      discard_result r = co_await discard_body(c, options_body_limit + 1, true);
      options_too_large = r.outcome == discard_outcome::limit;
    }
    dispatch(req, w, routes, s.scratch, options_too_large);
    w.finish_response();
    if (w.needs_discard()) {
      discard_result r = co_await discard_body(c, response_writer::discard_limit + 1, false);
      w.complete_discard(r.outcome);
    }
    // Usually the body is already dealt with; only what is left needs the (pooled) frame of close_body.
    if (!s.body.end_reached && !s.body.closed) co_await close_body(c, req);

    bool reuse = !w.close_after_reply() && !c.write_error && !s.body.closed_early &&
                 !(req.method != "HEAD" && w.declared_length() >= 0 && w.body_allowed() &&
                   w.declared_length() != w.bytes_written());
    if (!reuse) {
      if (w.body_limit_hit() || s.body.closed_early) {
        co_await end_lingering(c);
      } else {
        co_await end_at_once(c);
      }
      co_return;
    }

    // Keep collecting responses while pipelined input is waiting, up to a full buffer.
    if (s.buffered() > 0 && !s.out.should_flush()) continue;
    if (!try_flush(c)) co_await flush_slow(c);
    if (c.write_error) co_return;
    if (s.buffered() == 0 && !c.fs.readable && !c.eof) {
      release_session(c.s);
      c.s = nullptr;
    }
  }
}

}  // namespace http
