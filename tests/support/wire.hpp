// Wire-test support: an in-process server on an ephemeral loopback port, a raw-socket client that
// reads exact bytes, response framing helpers, and a probe that tells how a connection ended.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "io/event_loop.hpp"
#include "io/ring_tuning.hpp"

namespace http {
class http_server;
class router;
}  // namespace http

namespace wire {

using namespace std::chrono_literals;

// ---- servers and loops on the engine under test ----
//
// Every server and event loop of a wire test is made here, on the engine the test's name gives (ctest
// runs each wire test as epoll:NAME and io_uring:NAME), and checked once its loops run. A loop made any
// other way fails the run (see engine_check in wire.cpp). The servers and loops never stop.

// HELLOD_TEST_ENGINE: epoll or io_uring; unset (a test binary run by hand), `automatic`, the loops' own
// choice.
io::engine engine_under_test();

// Starts a server on 127.0.0.1:0 with `loops` event loops (0: one per CPU) on the engine under test,
// serving on a thread of its own, and checks once its loops run that each is on that engine. Null when
// it is not: the test has failed, or, on io_uring when no ring can be had at this moment (the locked
// memory used up by other processes, or io_uring refused), been skipped. The caller returns then.
http::http_server* start_server(const http::router& routes, unsigned loops, const io::ring_tuning& ring = {});

// Makes one event loop on the engine under test and runs it on a thread of its own; once its engine is
// checked, calls `start` on that thread first. Null as for start_server (`start` is then never called).
io::event_loop* start_loop(std::function<void(io::event_loop&)> start, const io::ring_tuning& ring = {});

// A server on two loops whose one handler (pattern "/") writes `body`, each send handed to the ring
// on io_uring. One server per distinct body is started on first use and kept for the life of the test
// process. Skipped as start_server is, it serves the tests all the same (on epoll), each one reported
// skipped.
std::uint16_t server_port(std::string_view body);

// `n` random bytes, the same for the same (n, seed).
std::string random_bytes(std::size_t n, unsigned seed = 1);

// How the server ended a connection, as seen by the client after it has read the responses.
enum class end_kind {
  open,            // no end of stream within the wait
  closed_at_once,  // end of stream, and the socket was gone right after it
  lingering,       // end of stream, and the socket was closed about 500 ms later
  other,           // anything else (reported for the test to fail on)
};
class client;
end_kind observe_end(client& c, std::string* extra, std::chrono::milliseconds wait_for_eof);

class client {
 public:
  explicit client(std::uint16_t port);
  ~client();
  client(const client&) = delete;
  client& operator=(const client&) = delete;

  // Sends all of `bytes` (fails the test on error).
  void send(std::string_view bytes);
  // Sends what it can; returns false on a reset or broken pipe.
  bool try_send(std::string_view bytes);
  void shutdown_write();

  // Reads exactly `n` bytes; fails the test (and returns what came) on time-out or end of stream.
  std::string read_exact(std::size_t n, std::chrono::milliseconds timeout = 5s);
  // Reads until the server closes; fails the test on time-out.
  std::string read_until_close(std::chrono::milliseconds timeout = 5s);
  // Reads one response head (through the empty line).
  std::string read_head(std::chrono::milliseconds timeout = 5s);
  // Reads one whole response: head, then a Content-Length body, a chunked body, or (neither and not
  // `no_body`) everything up to the close.
  std::string read_response(bool no_body = false, std::chrono::milliseconds timeout = 5s);
  // True when no byte arrives within `wait` (and the connection is not closed).
  bool quiet_for(std::chrono::milliseconds wait);

  int fd() const { return fd_; }

 private:
  friend end_kind observe_end(client& c, std::string* extra, std::chrono::milliseconds wait_for_eof);
  bool fill(std::chrono::milliseconds timeout);  // reads more into buf_; false on EOF/time-out
  int fd_ = -1;
  std::string buf_;
  bool eof_ = false;
};

const char* to_string(end_kind k);
// Waits for the end of stream (up to `wait_for_eof`), then probes how long the server's socket
// stayed open. Any bytes that arrive before the end are appended to `extra`.
end_kind observe_end(client& c, std::string* extra = nullptr,
                     std::chrono::milliseconds wait_for_eof = 1500ms);

// Replaces each Date field value (checked to be a well-formed IMF-fixdate in GMT) by "<DATE>".
// A malformed Date value is left as it is, so the comparison fails and shows it.
std::string mask_date(std::string_view response);

// ---- texts the tests share ----

// Bytes of a Date value on the wire: an IMF-fixdate such as "Tue, 05 Nov 2024 08:49:37 GMT".
inline constexpr std::size_t date_width = 29;

// The default 12-byte reply, Date masked: `connection` (a whole field line, or empty) goes where the
// Connection field belongs; without the body for a HEAD.
std::string hello_reply(std::string_view status_line = "HTTP/1.1 200 OK", std::string_view connection = "",
                        bool with_body = true);

// Inline, so that they are ready for the constants of any file that includes this one.
inline const std::string text_type = "Content-Type: text/plain; charset=utf-8\r\n";
inline const std::string octet_type = "Content-Type: application/octet-stream\r\n";
// The fixed reply to a malformed head.
inline const std::string plain_400 =
    "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
    "400 Bad Request";

// The default server's response to good_get: what proves a connection is still usable.
inline const std::string good_get = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
inline const std::string served_11 = hello_reply();  // its whole response, Date masked

// `n` in hexadecimal digits, as a chunk-size line writes it.
std::string hex(std::size_t n, bool upper = false);

// Reads as many bytes as `expected` stands for on the wire (each "<DATE>" is 29 bytes there), masked.
std::string read_like(client& c, const std::string& expected);
// Compares whole responses, printing both (cut to 400 bytes) when they differ.
void expect_bytes(const std::string& got, const std::string& wanted);
// Checks how the connection ends after the last expected byte. `open` is proved by one more request
// (good_get) that must get its whole response and nothing else; a close must come with no further bytes.
void expect_end(client& c, end_kind how);

}  // namespace wire
