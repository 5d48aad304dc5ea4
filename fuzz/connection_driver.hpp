// The connection fuzz targets' driver, shared by the one on epoll (connection_fuzz.cpp) and the one
// on io_uring (connection_uring_fuzz.cpp): a fuzzed byte stream, written in fuzzed pieces into a socket
// pair whose other end is served by the real connection task on a real event loop, must get back a
// stream of well-formed HTTP/1.x responses, each handler response carrying exactly the fixed body,
// and the server must end the connection. The repeated-head targets (repeated_head_driver.hpp) take
// its loop, client, cuts and bodies for a check of their own.
//
// Input: byte 0 picks the handler's body (mod 6: "Hello,World!", empty, 2048, 2049 or 5000 random
// bytes, or 20000 random bytes in an in-memory file); byte 1 seeds the cuts (0: one write); the rest
// is the client's byte stream.
#pragma once

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "dice.hpp"
#include "http/sniff.hpp"
#include "io/event_loop.hpp"
#include "io/file_block.hpp"
#include "server/connection.hpp"
#include "server/fixed_body.hpp"
#include "server/loop_context.hpp"
#include "server/response_writer.hpp"
#include "server/router.hpp"

// Each target includes this from its one source file, so the driver's state stays private to it.
namespace {

using steady = std::chrono::steady_clock;

// A connection that has not ended this long after the client's last byte counts as a hang.
constexpr auto close_deadline = std::chrono::seconds(3);
// The client writes at most this many separate pieces; the rest of the stream goes in one write.
constexpr int max_pieces = 64;
// How long the client waits for the server to take one piece before it sends the next anyway.
constexpr auto drain_wait = std::chrono::milliseconds(50);

// The engine the loop runs on, for the failure reports; set before the loop thread starts.
const char* engine_name = "epoll";

[[noreturn]] void fail(const char* what, std::string_view replies = {}) {
  std::fprintf(stderr, "connection_fuzz: %s (on %s)\n", what, engine_name);
  if (!replies.empty()) {
    const std::size_t shown = std::min<std::size_t>(replies.size(), 2000);
    std::fprintf(stderr, "replies (%zu bytes, first %zu shown):\n%.*s\n", replies.size(), shown,
                 static_cast<int>(shown), replies.data());
  }
  std::abort();
}

// ---- The server side: one loop thread for the whole run ----

constexpr int body_count = 6;
// Large enough that the body leaves the in-memory file through sendfile.
constexpr std::size_t file_body_size = 20000;

// The handler bodies; built once and never freed, as the server's own body is.
const std::array<http::fixed_body, body_count>& bodies() {
  static const auto* all = [] {
    auto* b = new std::array<http::fixed_body, body_count>;
    dice d{0x9e3779b9u};
    auto random_text = [&d](char* out, std::size_t n) {
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<char>(d.next() >> 24);
      return std::string_view(out, n);
    };
    (*b)[0] = http::describe_fixed_body("Hello,World!");
    (*b)[1] = http::describe_fixed_body("");
    (*b)[2] = http::describe_fixed_body(random_text(new char[2048], 2048));
    (*b)[3] = http::describe_fixed_body(random_text(new char[2049], 2049));
    (*b)[4] = http::describe_fixed_body(random_text(new char[5000], 5000));
    io::file_block block;
    if (!io::make_file_block(file_body_size, block).ok()) fail("cannot make the file-backed body");
    const std::string_view in_file = random_text(block.data, block.size);
    io::seal(block);
    (*b)[5] = http::describe_fixed_body(in_file, block.fd);
    return b;
  }();
  return *all;
}

// Handler calls on the current connection. Only one connection at a time reaches a handler: the
// client of the previous input saw its end first. Reset on the loop thread when a connection starts.
std::atomic<int> handler_calls{0};

// Each handler response is tagged with its call number and whether the request was a HEAD, so the
// client can tell which responses must carry the body, and that none is lost or repeated.
template <int I>
void answer(http::response_writer& w, const http::request& req) {
  const int call = handler_calls.fetch_add(1);
  w.set_header("X-Fuzz-Call", std::to_string(call) + (req.method == "HEAD" ? " head" : " other"));
  (void)w.write_body(bodies()[I]);
}

template <int... I>
constexpr std::array<http::handler_fn, sizeof...(I)> make_answers(std::integer_sequence<int, I...>) {
  return {&answer<I>...};
}

struct handoff {
  int fd;
  int body;
};

// Takes connections handed over through the pipe and starts their tasks on this loop.
io::detached intake(io::event_loop& loop, http::loop_context& context, int pipe_in,
                    const std::vector<http::router>& routers) {
  io::attached_task task(loop);  // keeps this suspended frame reachable, as the loop's other tasks are
  io::fd_state fs;
  fs.fd = pipe_in;
  if (!loop.watch(fs).ok()) fail("cannot register the hand-off pipe");
  for (;;) {
    handoff h;
    const ssize_t n = ::read(pipe_in, &h, sizeof h);
    if (n == static_cast<ssize_t>(sizeof h)) {
      handler_calls.store(0);
      http::connection_task(loop, context, h.fd, routers[static_cast<std::size_t>(h.body)]);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      fs.readable = false;
      co_await loop.readable(fs);
      continue;
    }
    fail("hand-off pipe broken");
  }
}

// The io_uring instances this process holds: how a loop made for io_uring tells that it has its ring,
// since the loop falls back to epoll without a word where the ring cannot be had.
int open_rings() {
  int n = 0;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd", ec))
    if (std::filesystem::read_symlink(entry.path(), ec).string() == "anon_inode:[io_uring]") ++n;
  return n;
}

// Starts a loop thread on engine `e` serving the connections handed to it, each with the router its
// hand-off names in `routers` (kept for the life of the process); returns the pipe end that hands it
// connections.
int start_server_loop(io::engine e, const std::vector<http::router>* routers) {
  int p[2];
  // A pipe write of one hand-off record is atomic; the writer blocks rather than lose one.
  if (::pipe2(p, O_CLOEXEC) != 0) fail("pipe2");
  if (::fcntl(p[0], F_SETFL, O_NONBLOCK) != 0) fail("fcntl");
  std::unique_ptr<io::event_loop> made;
  const int rings_before = open_rings();
  // Every send goes through the ring (where there is one): the engine's own send path is what this
  // drives, not the direct sends a quiet loop turn makes when serving, which are epoll's.
  io::ring_tuning tuning;
  tuning.direct_send_below = 0;
  if (!io::event_loop::make(e, made, tuning).ok()) fail("cannot make the event loop");
  io::event_loop* loop = made.release();  // never destroyed: lingering connections outlive any input
  const int pipe_in = p[0];
  // Whether the loop kept a ring is settled once it runs: a ring it cannot start on its thread goes.
  std::promise<bool> on_ring;
  std::future<bool> ring_kept = on_ring.get_future();
  std::thread([loop, pipe_in, routers, rings_before, on_ring = std::move(on_ring)]() mutable {
    http::loop_context context;  // as the server makes one per loop, on the loop's thread
    loop->run([&](io::event_loop& l) {
      on_ring.set_value(open_rings() > rings_before);
      intake(l, context, pipe_in, *routers);
    });
  }).detach();
  if (ring_kept.get())
    engine_name = "io_uring";
  else if (e == io::engine::io_uring)  // refused by the kernel or a filter, or no locked memory for it
    std::fprintf(stderr,
                 "connection_fuzz: no io_uring here (refused, or no locked memory for a ring); "
                 "fuzzing on epoll\n");
  return p[1];
}

// Starts the loop thread of the checked connections, on engine `e`, on first use; returns the pipe
// end that hands it connections.
[[maybe_unused]] int server_pipe(io::engine e) {
  static const int pipe_out = [e] {
    auto* routers = new std::vector<http::router>(body_count);
    constexpr auto answers = make_answers(std::make_integer_sequence<int, body_count>{});
    for (int i = 0; i < body_count; ++i) (*routers)[static_cast<std::size_t>(i)].handle("/", answers[i]);
    return start_server_loop(e, routers);
  }();
  return pipe_out;
}

// ---- The client side ----

class client {
 public:
  explicit client(int fd) : fd_(fd) {}
  ~client() { ::close(fd_); }
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  // Writes `piece` whole, reading replies meanwhile; stops early once the server has ended.
  void send_piece(std::string_view piece) {
    while (!piece.empty() && !ended_) {
      const ssize_t n = ::send(fd_, piece.data(), piece.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        piece.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        wait(POLLIN | POLLOUT, 10);
        continue;
      }
      // EPIPE or a reset: the server closed its side; what it sent is still to be read.
      write_closed_ = true;
      return;
    }
  }

  // Waits (briefly) until the server has read everything sent, so that the next piece arrives in
  // a read of its own instead of merging with this one in the socket.
  void await_drain() {
    const auto until = steady::now() + drain_wait;
    for (int spin = 0; !ended_ && !write_closed_ && steady::now() < until; ++spin) {
      int unread = 0;
      if (::ioctl(fd_, SIOCOUTQ, &unread) != 0 || unread == 0) return;
      wait(POLLIN, spin < 64 ? 0 : 1);
      if (spin < 64) sched_yield();
    }
  }

  void finish_sending() {
    if (!write_closed_) ::shutdown(fd_, SHUT_WR);
  }

  // Reads until the server ends the connection; false when it does not within the deadline.
  bool read_to_end() {
    const auto until = steady::now() + close_deadline;
    while (!ended_) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - steady::now());
      if (left.count() <= 0) return false;
      wait(POLLIN, static_cast<int>(std::min<long long>(left.count(), 100)));
    }
    return true;
  }

  const std::string& received() const { return received_; }

 private:
  void wait(short events, int timeout_ms) {
    pollfd p{fd_, events, 0};
    if (::poll(&p, 1, timeout_ms) <= 0) return;
    if (p.revents & (POLLIN | POLLHUP | POLLERR)) drain_input();
  }

  void drain_input() {
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        received_.append(buf, static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      // End of stream, or a reset because the server closed with our bytes unread: either way the
      // server has ended the connection, and every byte it sent was delivered before it.
      ended_ = true;
      return;
    }
  }

  int fd_;
  std::string received_;
  bool ended_ = false;
  bool write_closed_ = false;
};

// The pieces the client writes its stream in: one write when the seed is 0, else pieces of 1 to 4 or
// 1 to 256 bytes drawn from the seed, up to max_pieces, and the rest in the last.
class stream_cuts {
 public:
  stream_cuts(std::string_view stream, std::uint8_t seed) : rest_(stream), seed_(seed) {}
  bool done() const { return rest_.empty(); }
  std::string_view next() {
    std::size_t n = rest_.size();
    if (seed_ != 0 && ++pieces_ < max_pieces) {
      const std::uint32_t r = d_.next();
      n = std::min<std::size_t>(n, (r & 3) == 0 ? 1 + (r >> 8) % 4 : 1 + (r >> 8) % 256);
    }
    const std::string_view piece = rest_.substr(0, n);
    rest_.remove_prefix(n);
    return piece;
  }

 private:
  std::string_view rest_;
  std::uint8_t seed_;
  int pieces_ = 0;
  dice d_{seed_ * 2654435761u | 1u};
};

// ---- Checking the reply stream ----

constexpr std::string_view interim_continue = "HTTP/1.1 100 Continue\r\n\r\n";

// The fixed error replies: status line text after "HTTP/1.1 ", and the body that goes with it.
struct fixed_reply {
  std::string_view status;
  std::string_view body;
};
constexpr fixed_reply fixed_replies[] = {
    {"400 Bad Request", "400 Bad Request"},
    {"400 Bad Request: missing required Host header", "400 Bad Request: missing required Host header"},
    {"400 Bad Request: malformed Host header", "400 Bad Request: malformed Host header"},
    {"400 Bad Request: invalid header name", "400 Bad Request: invalid header name"},
    {"400 Bad Request: invalid header value", "400 Bad Request: invalid header value"},
    {"431 Request Header Fields Too Large", "431 Request Header Fields Too Large"},
    {"501 Not Implemented", "Unsupported transfer encoding"},
    {"505 HTTP Version Not Supported: unsupported protocol version",
     "505 HTTP Version Not Supported: unsupported protocol version"},
};

// The statuses that responses made through the response writer can have.
constexpr std::pair<std::string_view, std::string_view> writer_statuses[] = {
    {"200", "OK"},        {"301", "Moved Permanently"},  {"400", "Bad Request"},
    {"404", "Not Found"}, {"417", "Expectation Failed"},
};

bool is_token_char(char c) {
  const auto b = static_cast<unsigned char>(c);
  return (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9') ||
         std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

bool all_digits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

struct field {
  std::string_view name;
  std::string_view value;
};

struct response_head {
  std::string_view version;  // "HTTP/1.0" or "HTTP/1.1"
  std::string_view status;   // the status line after the version and its space
  std::string_view code;
  std::vector<field> fields;

  const field* find(std::string_view name) const {
    const field* hit = nullptr;
    for (const field& f : fields) {
      if (f.name != name) continue;
      if (hit) fail("a field appears twice");
      hit = &f;
    }
    return hit;
  }
};

// Walks the reply stream response by response and checks each against what the server must send.
class reply_checker {
 public:
  reply_checker(std::string_view replies, std::string_view body) : in_(replies), body_(body) {}

  // Checks the whole stream; returns the number of handler responses seen.
  int run() {
    while (pos_ < in_.size()) {
      bool interim = false;
      while (rest().starts_with(interim_continue)) {
        if (interim) fail("two interim replies in a row", in_);
        pos_ += interim_continue.size();
        interim = true;
      }
      if (interim && pos_ == in_.size()) fail("an interim reply without a final response", in_);
      const bool last = one_response(interim);
      if (last && pos_ != in_.size()) fail("bytes after a response that ends the connection", in_);
    }
    return handler_responses_;
  }

 private:
  std::string_view rest() const { return in_.substr(pos_); }
  // A HEAD response has no body; where the request's method is not known, the next response (or
  // the end) starting right after the head is what tells it.
  bool next_is_response() const { return pos_ == in_.size() || rest().starts_with("HTTP/1."); }

  std::string_view line() {
    const std::size_t end = in_.find("\r\n", pos_);
    if (end == std::string_view::npos) fail("a head line without CR LF", in_);
    const std::string_view text = in_.substr(pos_, end - pos_);
    if (text.find_first_of("\r\n") != std::string_view::npos) fail("a bare CR or LF in a head line", in_);
    pos_ = end + 2;
    return text;
  }

  response_head read_head() {
    response_head h;
    const std::string_view status_line = line();
    if (!status_line.starts_with("HTTP/1.0 ") && !status_line.starts_with("HTTP/1.1 "))
      fail("a status line without HTTP/1.0 or HTTP/1.1", in_);
    h.version = status_line.substr(0, 8);
    h.status = status_line.substr(9);
    h.code = h.status.substr(0, 3);
    if (h.status.size() < 5 || !all_digits(h.code) || h.status[3] != ' ') fail("a malformed status", in_);
    for (std::string_view l = line(); !l.empty(); l = line()) {
      const std::size_t colon = l.find(": ");
      if (colon == std::string_view::npos || colon == 0) fail("a field line without a name and \": \"", in_);
      field f{l.substr(0, colon), l.substr(colon + 2)};
      if (!std::all_of(f.name.begin(), f.name.end(), is_token_char))
        fail("a field name with a non-token byte", in_);
      if (!f.value.empty() && (f.value.front() == ' ' || f.value.front() == '\t' || f.value.back() == ' ' ||
                               f.value.back() == '\t'))
        fail("a field value with surrounding white space", in_);
      h.fields.push_back(f);
    }
    return h;
  }

  std::string_view take(std::size_t n) {
    if (in_.size() - pos_ < n) fail("a body shorter than its Content-Length", in_);
    const std::string_view bytes = in_.substr(pos_, n);
    pos_ += n;
    return bytes;
  }

  // Decodes a chunked body as the writer frames it: lower-case hex sizes, no extensions, no trailer.
  std::string read_chunked() {
    std::string data;
    for (;;) {
      const std::string_view size_line = line();
      if (size_line.empty() || size_line.size() > 16 || (size_line.size() > 1 && size_line[0] == '0'))
        fail("a malformed chunk size", in_);
      std::size_t size = 0;
      for (char c : size_line) {
        const int v = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
        if (v < 0) fail("a chunk size that is not lower-case hex", in_);
        size = size * 16 + static_cast<std::size_t>(v);
      }
      if (size == 0) break;
      data.append(take(size));
      if (!line().empty()) fail("chunk data longer than its size", in_);
    }
    if (!line().empty()) fail("a trailer after the last chunk", in_);
    return data;
  }

  // One response after any interim reply; returns whether it must be the last on the connection.
  bool one_response(bool after_interim) {
    const response_head h = read_head();
    const field* date = h.find("Date");
    if (!date) return fixed_error_reply(h);

    if (date->value.size() != 29 || !date->value.ends_with(" GMT") || date->value[3] != ',')
      fail("a malformed Date", in_);
    const auto known = std::find_if(std::begin(writer_statuses), std::end(writer_statuses),
                                    [&](const auto& s) { return h.code == s.first; });
    if (known == std::end(writer_statuses) || h.status.substr(4) != known->second)
      fail("an unexpected status", in_);

    const field* length = h.find("Content-Length");
    const field* coding = h.find("Transfer-Encoding");
    const field* conn = h.find("Connection");
    if (length && coding) fail("both Content-Length and Transfer-Encoding", in_);
    if (length && !all_digits(length->value)) fail("a malformed Content-Length", in_);
    if (coding && (coding->value != "chunked" || h.version != "HTTP/1.1"))
      fail("a Transfer-Encoding other than chunked on HTTP/1.1", in_);
    if (conn && conn->value != "close" && conn->value != "keep-alive") fail("an unexpected Connection", in_);
    if (conn && conn->value == "keep-alive" && h.version != "HTTP/1.0") fail("keep-alive on HTTP/1.1", in_);

    bool to_close = false;
    if (const field* tag = h.find("X-Fuzz-Call")) {
      if (after_interim) fail("an interim reply before a handler response (the handler reads no body)", in_);
      to_close = handler_response(h, *tag, length, coding);
    } else {
      to_close = other_response(h, length, coding);
    }
    // An HTTP/1.0 connection stays open only with keep-alive; "close" always ends it.
    return to_close || (conn && conn->value == "close") || (h.version == "HTTP/1.0" && !conn);
  }

  bool handler_response(const response_head& h, const field& tag, const field* length, const field* coding) {
    const std::string expected_tag = std::to_string(handler_responses_);
    const bool head = tag.value == expected_tag + " head";
    if (!head && tag.value != expected_tag + " other")
      fail("a handler response lost, repeated or out of order", in_);
    ++handler_responses_;
    if (h.code != "200") fail("a handler response with a status other than 200", in_);
    // The handler's one field first, then the server's own in their fixed order.
    constexpr std::string_view order[] = {"X-Fuzz-Call",  "Date",       "Content-Length",
                                          "Content-Type", "Connection", "Transfer-Encoding"};
    std::size_t next = 0;
    for (const field& f : h.fields) {
      while (next < std::size(order) && order[next] != f.name) ++next;
      if (next == std::size(order)) fail("a handler response with fields out of order or unknown", in_);
    }
    if (h.fields.front().name != "X-Fuzz-Call") fail("a handler field after the server's own", in_);

    const std::size_t n = body_.size();
    const std::string length_text = std::to_string(n);
    const field* type = h.find("Content-Type");
    if ((type != nullptr) != (n > 0)) fail("Content-Type present exactly when the body is not empty", in_);
    if (type && type->value != http::detect_content_type(body_))
      fail("a Content-Type other than detected", in_);

    if (head) {
      if (coding) fail("a HEAD response with Transfer-Encoding", in_);
      const bool declares = n > 0 && n <= http::response_writer::buffer_size;
      if ((length != nullptr) != declares || (length && length->value != length_text))
        fail("a HEAD response with a wrong Content-Length", in_);
      return false;
    }
    if (n <= http::response_writer::buffer_size) {
      if (!length || length->value != length_text) fail("a small body without its Content-Length", in_);
      if (take(n) != body_) fail("a handler body that differs from the fixed body", in_);
      return false;
    }
    if (h.version == "HTTP/1.1") {
      if (!coding) fail("a large HTTP/1.1 body not chunked", in_);
      if (read_chunked() != body_) fail("a chunked handler body that differs from the fixed body", in_);
      return false;
    }
    if (length || coding) fail("a large HTTP/1.0 body with framing", in_);
    if (rest() != body_) fail("an unframed handler body that differs from the fixed body", in_);
    pos_ = in_.size();
    return true;
  }

  // The router's own replies and the 417: their method is not known here, so a HEAD is recognised
  // by the next response (or the end) following the head directly.
  bool other_response(const response_head& h, const field* length, const field* coding) {
    std::string body;
    bool to_close = false;
    if (coding) {
      if (!next_is_response()) body = read_chunked();
    } else if (length) {
      std::size_t n = 0;
      const auto [end, err] =
          std::from_chars(length->value.data(), length->value.data() + length->value.size(), n);
      if (err != std::errc{} || end != length->value.data() + length->value.size())
        fail("a huge Content-Length", in_);
      if (n > 0 && !next_is_response()) body.assign(take(n));
    } else if (h.version == "HTTP/1.0" && !next_is_response()) {
      // HTTP/1.0 without a declared length: the body ends with the connection.
      body.assign(rest());
      pos_ = in_.size();
      to_close = true;
    }
    if (h.code == "404" && !body.empty() && body != "404 page not found\n")
      fail("a wrong not-found body", in_);
    if (h.code == "301" && !h.find("Location")) fail("a redirect without Location", in_);
    if ((h.code == "400" || h.code == "417") && !body.empty()) fail("a body on a reply that has none", in_);
    return to_close;
  }

  // A reply without Date is one of the fixed error replies, which end the connection.
  bool fixed_error_reply(const response_head& h) {
    const auto known = std::find_if(std::begin(fixed_replies), std::end(fixed_replies),
                                    [&](const fixed_reply& r) { return r.status == h.status; });
    if (known == std::end(fixed_replies) || h.version != "HTTP/1.1")
      fail("an unknown reply without Date", in_);
    if (h.fields.size() != 2 || h.fields[0].name != "Content-Type" ||
        h.fields[0].value != "text/plain; charset=utf-8" || h.fields[1].name != "Connection" ||
        h.fields[1].value != "close")
      fail("a fixed reply with the wrong fields", in_);
    if (rest() != known->body) fail("a fixed reply with the wrong body", in_);
    pos_ = in_.size();
    return true;
  }

  std::string_view in_;
  std::string_view body_;
  std::size_t pos_ = 0;
  int handler_responses_ = 0;
};

// Runs one input against the loop on engine `e` (the same engine on every call of a run). Unused by
// the targets that take only the driver's parts.
[[maybe_unused]] int fuzz_one_connection(const std::uint8_t* data, std::size_t size, io::engine e) {
  if (size < 2) return 0;
  const int body = data[0] % body_count;
  const std::uint8_t cut_seed = data[1];
  std::string_view stream(reinterpret_cast<const char*>(data) + 2, size - 2);
  const int to_server = server_pipe(e);

  int sv[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) fail("socketpair");
  client c(sv[0]);
  const handoff h{sv[1], body};
  if (::write(to_server, &h, sizeof h) != static_cast<ssize_t>(sizeof h)) fail("hand-off write");

  for (stream_cuts cuts(stream, cut_seed); !cuts.done();) {
    c.send_piece(cuts.next());
    if (!cuts.done()) c.await_drain();
  }
  c.finish_sending();
  if (!c.read_to_end()) fail("the server did not end the connection", c.received());

  const int seen = reply_checker(c.received(), bodies()[static_cast<std::size_t>(body)].bytes).run();
  if (seen != handler_calls.load()) fail("a handler response missing from the stream", c.received());
  return 0;
}

}  // namespace
