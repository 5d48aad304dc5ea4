// The connection loop: read a head, check it, dispatch, finish the response, close what is left of
// the request body, then reuse the connection, or end it at once or with the lingering close.
//
// Buffers live in a session taken from the loop's spare sessions (its loop_context) while the
// connection is busy; an idle connection with nothing buffered gives its session back and keeps only
// its descriptor state.
// Responses to pipelined requests that are already buffered are collected and leave in one write;
// the queue is always flushed before the task waits for input or a timer, and before it closes.
#include "server/connection.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cassert>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <limits>
#include <span>

#include "http/head_parser.hpp"
#include "http/replies.hpp"
#include "http/request_body.hpp"
#include "server/dispatch.hpp"
#include "server/out_queue.hpp"
#include "server/response_writer.hpp"
#include "server/serve.hpp"
#include "server/session.hpp"

namespace http {
namespace {

// The bytes a request head may take from the socket before it is answered with 431: the limit of
// 1 MiB on a head, plus the read buffer's worth that may have been read ahead of it.
constexpr std::size_t head_budget = 1048576 + read_buffer_size;
constexpr std::uint64_t options_body_limit = 4096;
constexpr auto lingering_delay = std::chrono::milliseconds(500);
// The longest an ending connection waits, after its sending side is shut, for the peer to take what
// was sent. Past it the socket is closed all the same; the kernel still delivers what it holds
// unless the peer sends more.
constexpr auto delivery_ceiling = std::chrono::seconds(5);
constexpr auto max_delivery_pause = std::chrono::milliseconds(64);
// A closing response of at most this many bytes ends with a plain close: ten segments of 1460
// bytes, the first flight of a TCP connection on any network, hold it.
constexpr std::size_t close_at_once_limit = 8192;

struct connection {
  io::event_loop& loop;
  loop_context& context;
  io::attached_task task;
  io::fd_state sock;         // the socket and its readiness
  session* held = nullptr;   // the session (buffers, parser, writer) held while the connection is busy
  bool eof = false;          // the peer's end of stream has been read
  bool write_error = false;  // a write failed: nothing more is sent

  connection(io::event_loop& l, loop_context& ctx, int fd) : loop(l), context(ctx), task(l) {
    sock.fd = fd;
    context.connection_opened();
  }
  // The socket is closed before this, by awaiting loop.close(sock): the loop may still refer to it.
  ~connection() {
    if (held) context.release_session(held);
    if (sock.fd >= 0) ::close(sock.fd);
    context.connection_closed();
  }
  connection(const connection&) = delete;
  connection& operator=(const connection&) = delete;
};

enum class read_status { got, would_block, eof, error };

// One non-blocking read into the free end of the read buffer, at most `limit` bytes.
read_status read_more(connection& c, std::size_t limit, std::size_t& got) {
  session& s = *c.held;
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
  const ssize_t n = c.loop.recv(c.sock, s.rbuf + s.rend, room);
  if (n > 0) {
    s.rend += static_cast<std::size_t>(n);
    got = static_cast<std::size_t>(n);
    return read_status::got;
  }
  if (n == 0) {
    c.eof = true;
    return read_status::eof;
  }
  return errno == EAGAIN || errno == EWOULDBLOCK ? read_status::would_block : read_status::error;
}

// A connection is registered with the loop only when it first has to wait: one that is answered and
// closed straight after it was accepted (a single request asking to close) never costs a
// registration. False when the loop refuses it; the connection cannot go on then.
bool ensure_registered(connection& c) { return c.sock.registered || c.loop.add(c.sock).ok(); }

// Sends what the queue holds. Returns false when the socket is full and the rest must wait.
// `closing`: the connection ends right after these bytes. They are then held back as more is to
// come, so that the end of stream the close sends leaves in the same segment as the last of them.
bool try_flush(connection& c, bool closing = false) {
  out_queue& q = c.held->out;
  while (!q.empty()) {
    ssize_t w;
    int file_fd;
    off_t offset;
    std::size_t size;
    const io::block_pipes* pipes;
    if (q.front_file(file_fd, offset, size, pipes)) {
      w = c.loop.send_file(c.sock, c.held->pipe, c.context.own_pipes(pipes), file_fd, &offset, size,
                           q.pending() > size || closing);
    } else {
      iovec iov[64];
      bool file_follows;
      int n = q.gather(iov, 64, &file_follows);
      // A head followed by a body from the file: let the kernel pack them into full segments.
      w = c.loop.send(c.sock, iov, n, file_follows || closing ? MSG_MORE : 0, closing);
    }
    if (w >= 0) {
      q.consume(static_cast<std::size_t>(w));
      continue;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return false;
    q.fail();
    c.write_error = true;
    return true;
  }
  return true;
}

io::task<void> flush_slow(connection& c) {
  if (!ensure_registered(c)) {
    c.held->out.fail();
    c.write_error = true;
    co_return;
  }
  do {
    co_await c.loop.writable(c.sock);
  } while (!try_flush(c));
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
  co_await c.loop.readable(c.sock);
}

struct discard_result {
  std::uint64_t count;
  discard_outcome outcome;
};

// Reads and throws away up to `limit` bytes of the request body. Through the 100-continue wrapper,
// the first read sends the interim reply if the offer still stands.
io::task<discard_result> discard_body(connection& c, std::uint64_t limit, bool through_wrapper) {
  session& s = *c.held;
  request_body& b = s.body;
  if (through_wrapper && b.take_continue_offer()) {
    s.out.append("HTTP/1.1 100 Continue\r\n\r\n");
    if (!try_flush(c)) co_await flush_slow(c);
  }
  std::uint64_t count = 0;
  for (;;) {
    std::size_t consumed = 0;
    const auto outcome = b.discard({s.rbuf + s.rpos, s.buffered()}, c.eof, limit, count, consumed);
    s.rpos += consumed;
    if (outcome) {
      if (*outcome == discard_outcome::ended && through_wrapper) b.saw_end_through_wrapper();
      co_return discard_result{count, *outcome};
    }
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
  request_body& b = c.held->body;
  if (!b.unread()) co_return;
  if (b.framing() == body_framing::content_length) {
    if (req.wants_close) {  // the connection ends anyway: nothing to read
      b.close();
      co_return;
    }
    if (b.remaining() > discard_limit) {
      b.close(true);
      co_return;
    }
  }
  discard_result r = co_await discard_body(c, discard_limit, false);
  b.close(r.count == discard_limit);
}

// ---- ending a connection ----
//
// Closing a socket whose input has not all been read makes the kernel answer with a reset and throw
// away whatever it has not yet sent, and data arriving after the close draws the same reset. So a
// connection ends at once only when no input can be left unread and its last bytes leave in one
// send; every other end shuts the sending side, reads and throws away what the peer sends, and
// closes once the peer has acknowledged everything (or has ended its side).

enum class input_state {
  drained,  // nothing more has arrived for now
  more,     // a turn's worth was read and more may be waiting: let the loop's other work run first
  ended,    // the peer ended its side, or the connection broke: nothing more can arrive
};

// Reads and throws away what the peer has sent so far, at most a turn's worth at a time, so that a
// peer sending without pause cannot keep the loop to itself.
input_state discard_input(connection& c) {
  constexpr std::size_t turn = 1 << 20;
  const std::span<char> sink = c.context.discard_sink();
  for (std::size_t taken = 0; taken < turn;) {
    const ssize_t n = c.loop.recv(c.sock, sink.data(), sink.size());
    if (n > 0) {
      taken += static_cast<std::size_t>(n);
      continue;
    }
    if (n == 0) {
      c.eof = true;
      return input_state::ended;
    }
    return errno == EAGAIN || errno == EWOULDBLOCK ? input_state::drained : input_state::ended;
  }
  return input_state::more;
}

// Sends everything queued. While the socket is full, what the peer sends is thrown away, so a peer
// that writes its whole request before it reads cannot stall both sides.
io::task<void> flush_discarding_input(connection& c) {
  while (c.held && !try_flush(c, true)) {
    if (!ensure_registered(c)) {
      c.write_error = true;
      co_return;
    }
    const input_state in = c.eof ? input_state::ended : discard_input(c);
    if (in == input_state::more) {
      co_await c.loop.sleep_for(std::chrono::milliseconds(0));  // a turn for the loop's other work
    } else if (c.eof) {
      co_await c.loop.writable(c.sock);
    } else {
      co_await c.loop.readable_or_writable(c.sock);
    }
  }
}

// After the sending side is shut: reads and throws away what the peer sends until the peer has
// acknowledged everything sent (or has ended its side), for at least `linger` and at most
// delivery_ceiling. Closed any earlier, the socket would answer bytes the peer sends later with a
// reset, and the kernel would drop what the peer has not yet taken. `just_looked`: the caller has
// just found the input drained and the peer's acknowledgement still to come, so the first look is a
// wait.
io::task<void> await_delivery(connection& c, std::chrono::milliseconds linger, bool just_looked = false) {
  // An ending connection is no load: it must not make its loop look busier than the others.
  c.task.retire();
  const auto shut_at = io::event_loop::clock::now();
  const auto earliest = shut_at + linger;
  const auto latest = shut_at + delivery_ceiling;
  // No readiness event tells that the peer has acknowledged everything: look again at growing
  // intervals, and whenever the peer sends. A peer that has read everything usually acknowledges it
  // only with its own end of stream (it holds the acknowledgement of an end back until it has
  // something to send), so that end is the usual wake-up.
  // A socket the loop already watches also ends a wait when the peer sends; one it has never watched
  // (a connection answered in its first turn) is looked at on the timer alone, as watching it would
  // cost more than the looks.
  const bool watched = c.sock.registered;
  auto pause = std::chrono::milliseconds(1);
  for (bool look = !just_looked;; look = true) {
    input_state in = input_state::drained;
    if (look) {
      in = c.eof ? input_state::ended : discard_input(c);
      if (in == input_state::ended) co_return;
    }
    const auto now = io::event_loop::clock::now();
    if (now >= latest) co_return;
    // Only the end of stream unacknowledged, at most.
    if (look && now >= earliest && c.loop.unacknowledged(c.sock) <= 1) co_return;
    auto wait = pause;
    if (now < earliest) wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(earliest - now));
    if (in == input_state::more) {
      co_await c.loop.sleep_for(std::chrono::milliseconds(0));  // a turn for the loop's other work
      continue;
    }
    const auto until = now + wait;
    if (watched) {
      co_await c.loop.readable_until(c.sock, until);
    } else {
      co_await c.loop.sleep_for(wait);
    }
    if (io::event_loop::clock::now() >= until) pause = std::min(pause * 2, max_delivery_pause);
  }
}

// Ends the connection. `lingering`: the peer is given at least lingering_delay after the sending
// side is shut before the socket closes.
io::task<void> end_connection(connection& c, bool lingering) {
  if (c.write_error) co_return;
  // The common end: the last read emptied the socket (or the peer has ended its side) and the last
  // bytes are few. They are held back as more is to come, and the shutdown sends them with the end
  // of stream in one segment. Once the peer has acknowledged them (on a short path, by the time the
  // shutdown returns) or can send nothing more, the socket closes at once.
  const bool input_left = !c.eof && c.sock.readable;
  if (!lingering && !input_left && (c.held == nullptr || c.held->out.pending() <= close_at_once_limit)) {
    if (c.held == nullptr) co_return;
    if (try_flush(c, true)) {
      if (c.write_error) co_return;
      c.loop.shutdown_write(c.sock);
      if (c.eof || c.loop.unacknowledged(c.sock) <= 1) co_return;
      co_await await_delivery(c, std::chrono::milliseconds(0), true);
      co_return;
    }
  }
  co_await flush_discarding_input(c);
  if (c.write_error) co_return;
  // The end of stream follows the last byte (in its segment, when that is still held back).
  c.loop.shutdown_write(c.sock);
  co_await await_delivery(c, lingering ? lingering_delay : std::chrono::milliseconds(0));
}

// ---- the steps of one request ----

// Reading one head: what the parser was given and what the socket may still give.
// Its counts fit 32 bits (the budget is about 1 MiB), which keeps the connection's frame small.
struct head_reading {
  std::uint32_t budget = head_budget;  // bytes that may still be read from the socket for this head
  std::uint32_t taken = 0;             // bytes of this head the parser has taken (a skipped CR/LF too)
  bool after_post = false;             // the request before was a POST (the parser then skips a stray CR LF)
  bool split = false;                  // the head came in more than one read: its bytes may have moved
  failure_kind failure = failure_kind::none;
};
static_assert(head_budget <= std::numeric_limits<std::uint32_t>::max());

enum class head_step {
  parsed,    // the head is complete, or reading it failed (`failure`)
  answered,  // the head repeated the last one, and the repeat cache queued its answer again
  wait,      // the socket has nothing more yet
  idle,      // nothing of a head has arrived and nothing is left to send: the buffers may go back
};

// Gives the parser what is buffered and reads more while the socket has it, without waiting. At
// the head's start the session's repeat cache is asked first.
head_step read_head(connection& c, head_reading& h, const router& routes) {
  session& s = *c.held;
  for (;;) {
    if (h.taken == 0) {
      const std::size_t n = s.repeats.answer_again({s.rbuf + s.rpos, s.buffered()}, &routes, h.after_post,
                                                   s.out, c.context.dates(), c.loop.wall_seconds());
      if (n > 0) {
        s.rpos += n;
        return head_step::answered;
      }
      s.parser.reset(h.after_post);
    }
    std::size_t took = 0;
    const auto st = s.parser.feed({s.rbuf + s.rpos, s.buffered()}, took, c.eof);
    s.rpos += took;
    h.taken += static_cast<std::uint32_t>(took);  // within the budget and the buffer
    if (st == head_parser::status::done) return head_step::parsed;
    if (st == head_parser::status::failed) {
      h.failure = s.parser.failure();
      break;
    }
    if (c.eof) {
      h.failure = s.parser.started() ? failure_kind::malformed : failure_kind::peer_gone;
      break;
    }
    if (h.budget == 0) {
      h.failure = failure_kind::head_too_large;
      break;
    }
    std::size_t got;
    h.split = h.split || h.taken > 0;
    const read_status rs = read_more(c, h.budget, got);
    h.budget -= static_cast<std::uint32_t>(got);  // read_more takes at most the budget
    if (rs == read_status::error) {
      h.failure = failure_kind::peer_gone;
      break;
    }
    if (rs == read_status::would_block) {
      if (h.taken == 0 && s.buffered() == 0 && s.out.empty()) return head_step::idle;
      return head_step::wait;
    }
  }
  // A head that failed its form checks after using up the whole budget was simply too large.
  if (h.budget == 0 && (h.failure == failure_kind::malformed || h.failure == failure_kind::peer_gone ||
                        h.failure == failure_kind::unsupported_transfer_coding))
    h.failure = failure_kind::head_too_large;
  return head_step::parsed;
}

// What the serving steps need to know of the head just parsed.
head_facts facts_of(const connection& c, const head_reading& h) {
  const session& s = *c.held;
  head_facts f;
  if (!h.split) f.bytes = {s.rbuf + s.rpos - h.taken, h.taken};
  f.after_post = h.after_post;
  f.expectation_failed = h.failure == failure_kind::expectation_failed;
  return f;
}

// How the connection goes on after a request.
enum class next_step {
  reuse,          // read the next request
  end,            // end the connection without the lingering close
  end_lingering,  // end it with the lingering close
};

next_step decide_next(const connection& c) {
  const connection_writer& w = c.held->writer;
  if (w.keeps_connection() && !c.write_error) return next_step::reuse;
  return w.ends_lingering() ? next_step::end_lingering : next_step::end;
}

// Answers a request with a body, reading what the answer needs of it first and throwing away
// (within bounds) what is left after it. A frame of its own, so that every connection's frame
// stays small: only such a request may have to wait here.
io::task<void> serve_with_body(connection& c, const router& routes, bool expectation_failed) {
  session& s = *c.held;
  const request& req = s.parser.req();
  connection_writer& w = s.writer;
  reading_outcome found;
  found.expectation_failed = expectation_failed;
  // The server's own reply to OPTIONS * reads (a bounded part of) the body before it answers.
  if (!found.expectation_failed && is_options_star(req)) {
    const discard_result r = co_await discard_body(c, options_body_limit + 1, true);
    found.options_body_too_large = r.outcome == discard_outcome::limit;
  }
  dispatch(req, w, routes, s.scratch, found);
  s.body.withdraw_continue_offer();
  if (w.finish_response() == connection_writer::step::discard_body) {
    const discard_result r = co_await discard_body(c, discard_limit + 1, false);
    w.body_discarded(r.outcome);
  }
  if (s.body.unread()) co_await close_body(c, req);
}

}  // namespace

// One frame per connection: every way out of the loop below leads to `end`, which closes the socket
// (waiting, if the loop's engine still holds operations on it, until it lets go).
io::detached connection_task(io::event_loop& loop, loop_context& context, int fd, const router& routes) {
  connection c(loop, context, fd);
  bool after_post = false;
  bool lingering = false;  // how the connection ends, once it goes to `finish`

  for (;;) {
    // An idle connection holds no buffers. The first read is tried at once: the request is often
    // there by the time the connection is taken.
    if (c.held == nullptr) {
      if (!c.sock.readable) {
        if (!ensure_registered(c)) goto end;
        co_await loop.readable(c.sock);
      }
      c.held = context.acquire_session();
    }
    session& s = *c.held;

    // Read a head.
    head_reading h;
    h.after_post = after_post;
    head_step hs;
    while ((hs = read_head(c, h, routes)) == head_step::wait) {
      co_await wait_readable(c);
      if (c.write_error) goto end;
    }
    if (hs == head_step::idle) {
      context.release_session(c.held);
      c.held = nullptr;
      continue;
    }
    if (h.failure == failure_kind::peer_gone) goto finish;
    if (h.failure != failure_kind::none && h.failure != failure_kind::expectation_failed) {
      s.out.append(fixed_reply(h.failure, s.parser.reason()));
      lingering = h.failure == failure_kind::head_too_large;
      goto finish;
    }

    // Serve it, unless the repeat cache already answered it. Only a request with a body may have
    // to wait here, for reading or throwing away its body.
    if (hs == head_step::parsed) {
      const request& req = s.parser.req();
      after_post = req.method == "POST";
      begin_request(s, loop.wall_seconds());
      if (req.declares_body()) {
        co_await serve_with_body(c, routes, h.failure == failure_kind::expectation_failed);
      } else {
        serve_without_body(s, routes, facts_of(c, h));
      }
      if (const next_step next = decide_next(c); next != next_step::reuse) {
        lingering = next == next_step::end_lingering;
        goto finish;
      }
    }
    // Keep collecting responses while pipelined input is waiting, up to a full buffer.
    if (s.buffered() > 0 && !s.out.should_flush()) continue;
    if (!try_flush(c)) co_await flush_slow(c);
    if (c.write_error) goto end;
    if (s.buffered() == 0 && !c.sock.readable && !c.eof) {
      context.release_session(c.held);
      c.held = nullptr;
    }
  }
finish:
  co_await end_connection(c, lingering);
end:
  if (c.held) {
    context.release_session(c.held);
    c.held = nullptr;
  }
  co_await loop.close(c.sock);
}

}  // namespace http
