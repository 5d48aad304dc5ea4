// Wire tests of the connection loop: pipelined and split requests, idle and vanished peers, the
// CR LF skip after POST, unread request bodies and their limits, 100-continue, and a slow reader.
#include "server/connection.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "io/event_loop.hpp"
#include "server/fixed_body.hpp"
#include "server/loop_context.hpp"
#include "server/response_writer.hpp"
#include "server/router.hpp"
#include "wire.hpp"

namespace {

using namespace std::chrono_literals;
using wire::end_kind;

constexpr std::string_view hello = "Hello,World!";
using wire::hello_reply;
using wire::octet_type;
using wire::plain_400;
const std::string& get_11 = wire::good_get;

std::string hello_head() { return hello_reply("HTTP/1.1 200 OK", "", false); }

std::uint16_t hello_port() { return wire::server_port(hello); }

// Reads `n` responses and returns them concatenated with their Dates masked.
std::string read_responses(wire::client& c, int n) {
  std::string all;
  for (int i = 0; i < n; ++i) all += c.read_response();
  return wire::mask_date(all);
}

void expect_open(wire::client& c) {
  std::string extra;
  EXPECT_STREQ(wire::to_string(wire::observe_end(c, &extra, 100ms)), wire::to_string(end_kind::open));
  EXPECT_EQ(extra, "");
}

using wire::expect_end;

// Sends a large request body from a thread of its own, since the server may stop reading it and the
// socket buffers would then block the test. A send time-out keeps a faulty server from hanging it.
class background_sender {
 public:
  background_sender(wire::client& c, std::string bytes) : bytes_(std::move(bytes)) {
    timeval tv{10, 0};
    setsockopt(c.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    thread_ = std::thread([&c, this] { (void)c.try_send(bytes_); });
  }
  ~background_sender() { thread_.join(); }
  background_sender(const background_sender&) = delete;
  background_sender& operator=(const background_sender&) = delete;

 private:
  std::string bytes_;
  std::thread thread_;
};

// `size` decoded bytes as chunks of at most 4096, without the last chunk.
std::string chunked_data(std::size_t size) {
  std::string out;
  std::string piece = wire::random_bytes(4096, 7);
  while (size > 0) {
    std::size_t n = size < 4096 ? size : 4096;
    out += wire::hex(n) + "\r\n" + piece.substr(0, n) + "\r\n";
    size -= n;
  }
  return out;
}

// ---- pipelining and request boundaries ----

TEST(pipelining, two_requests_in_one_write) {
  wire::client c(hello_port());
  c.send(get_11 + get_11);
  EXPECT_EQ(read_responses(c, 2), hello_reply() + hello_reply());
  expect_open(c);
}

// Requests whose replies differ show the order; the last one (HTTP/1.0, no keep-alive) ends the
// connection, so everything up to the close is exactly the replies in order.
TEST(pipelining, several_requests_answered_in_order) {
  wire::client c(hello_port());
  c.send(get_11 + "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n" + "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n" +
         "POST /a HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc" +
         "GET /b/c HTTP/1.1\r\nHost: x\r\n\r\n" + "GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(wire::mask_date(c.read_until_close()),
            hello_reply() + hello_head() + hello_reply("HTTP/1.0 200 OK", "Connection: keep-alive\r\n") +
                hello_reply() + hello_reply() + hello_reply("HTTP/1.0 200 OK"));
  expect_end(c, end_kind::closed_at_once);
}

// Chunked and HEAD replies of a large body keep the stream in step for the requests behind them.
TEST(pipelining, large_body_replies_in_order) {
  const std::string body = wire::random_bytes(3000);
  wire::client c(wire::server_port(body));
  c.send(get_11 + "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n" + get_11 +
         "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  const std::string head = "HTTP/1.1 200 OK\r\nDate: <DATE>\r\n" + octet_type;
  const std::string chunked = head + "Transfer-Encoding: chunked\r\n\r\nbb8\r\n" + body + "\r\n0\r\n\r\n";
  EXPECT_TRUE(wire::mask_date(c.read_until_close()) == chunked + head + "\r\n" + chunked +
                                                           "HTTP/1.0 200 OK\r\nDate: <DATE>\r\n" +
                                                           octet_type + "\r\n" + body);
  expect_end(c, end_kind::closed_at_once);
}

// A request that asks to close is the last one answered, even with more requests behind it.
TEST(pipelining, nothing_is_answered_after_a_close_request) {
  wire::client c(hello_port());
  c.send(get_11 + "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n" + get_11);
  EXPECT_EQ(wire::mask_date(c.read_until_close()),
            hello_reply() + hello_reply("HTTP/1.1 200 OK", "Connection: close\r\n"));
}

// Two requests split into two writes at every offset; a third request then shows that the
// connection is still in step (no byte lost, none left over).
TEST(pipelining, split_at_every_offset) {
  const std::string head_11 = "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string both = get_11 + head_11;
  for (std::size_t k = 1; k < both.size(); ++k) {
    SCOPED_TRACE("split at " + std::to_string(k));
    wire::client c(hello_port());
    c.send(both.substr(0, k));
    std::this_thread::sleep_for(1ms);  // lets the server see the first part alone
    c.send(both.substr(k));
    std::string got = c.read_response();
    got += c.read_response(true);
    EXPECT_EQ(wire::mask_date(got), hello_reply() + hello_head());
    c.send("GET / HTTP/1.0\r\n\r\n");
    EXPECT_EQ(wire::mask_date(c.read_until_close()), hello_reply("HTTP/1.0 200 OK"));
    if (testing::Test::HasFailure()) break;
  }
}

TEST(pipelining, request_sent_one_byte_at_a_time) {
  wire::client c(hello_port());
  for (char ch : get_11) c.send(std::string_view(&ch, 1));
  EXPECT_EQ(read_responses(c, 1), hello_reply());
  expect_open(c);
}

// A head that repeats the one before byte for byte is answered again without being parsed. Every
// copy gets the whole answer, in one write or in several (the read buffer splits a long run, so
// some copy straddles two reads), and the head after the run, differing from it by as little as one
// byte, gets its own answer.
TEST(pipelining, repeated_heads_get_the_same_answer) {
  const std::string with_fields =
      "GET /index.html?user=7 HTTP/1.1\r\nHost: example.test:8080\r\nUser-Agent: load/1.0\r\n"
      "Accept: */*\r\nAccept-Encoding: gzip\r\n\r\n";
  const std::string closed_11 = hello_reply("HTTP/1.1 200 OK", "Connection: close\r\n");
  const std::string redirect_head =
      "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\n";
  struct row {
    const char* name;
    std::string run;   // the head repeated
    std::string then;  // the request after the run
    std::string then_reply;
    end_kind end;
  };
  const row rows[] = {
      {"the short head, then itself", get_11, get_11, hello_reply(), end_kind::open},
      {"then HEAD", get_11, "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", hello_head(), end_kind::open},
      {"then HTTP/1.0", get_11, "GET / HTTP/1.0\r\nHost: x\r\n\r\n", hello_reply("HTTP/1.0 200 OK"),
       end_kind::closed_at_once},
      {"then one byte more in the host", get_11, "GET / HTTP/1.1\r\nHost: xy\r\n\r\n", hello_reply(),
       end_kind::open},
      {"then a close", get_11, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", closed_11,
       end_kind::closed_at_once},
      {"then a body", get_11, "GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", hello_reply(),
       end_kind::open},
      {"then a path to clean", get_11, "GET /a/../b HTTP/1.1\r\nHost: x\r\n\r\n",
       redirect_head + "Location: /b\r\nDate: <DATE>\r\nContent-Length: 37\r\n\r\n<a href=\"/b\">Moved "
                       "Permanently</a>.\n\n",
       end_kind::open},
      {"then a malformed head", get_11, "GET / HTTP/1.1\r\nHost: x\r\nBad Field: y\r\n\r\n",
       "HTTP/1.1 400 Bad Request: invalid header name\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: close\r\n\r\n400 Bad Request: invalid header name",
       end_kind::closed_at_once},
      {"many fields and a query, then the short head", with_fields, get_11, hello_reply(), end_kind::open},
  };
  constexpr int copies = 200;  // 5,400 bytes of the short head: more than one read
  for (const row& r : rows) {
    for (const bool one_write : {true, false}) {
      SCOPED_TRACE(std::string(r.name) + (one_write ? ", one write" : ", a copy per write"));
      wire::client c(hello_port());
      std::string run;
      for (int i = 0; i < copies; ++i) run += r.run;
      if (one_write) {
        c.send(run);
      } else {
        for (int i = 0; i < copies; ++i) c.send(r.run);
      }
      std::string want;
      for (int i = 0; i < copies; ++i) want += hello_reply();
      wire::expect_bytes(wire::read_like(c, want), want);
      c.send(r.then);
      wire::expect_bytes(wire::read_like(c, r.then_reply), r.then_reply);
      expect_end(c, r.end);
      if (testing::Test::HasFailure()) return;
    }
  }
}

// An answer given again carries the Date of the second it is given in.
TEST(pipelining, a_repeated_answer_has_the_date_of_its_second) {
  wire::client c(hello_port());
  auto date_of = [](const std::string& response) {
    const std::size_t at = response.find("\r\nDate: ");
    return at == std::string::npos ? std::string() : response.substr(at + 8, wire::date_width);
  };
  c.send(get_11 + get_11);
  const std::string first = date_of(c.read_response());
  EXPECT_EQ(date_of(c.read_response()).size(), wire::date_width);
  std::this_thread::sleep_for(1100ms);
  c.send(get_11);
  const std::string later = date_of(c.read_response());
  ASSERT_EQ(later.size(), wire::date_width);
  EXPECT_NE(later, first);
  EXPECT_EQ(wire::mask_date("\r\nDate: " + later + "\r\n"), "\r\nDate: <DATE>\r\n");
}

// Two connections on one event loop, each through routes of its own whose handler promises answers
// of the request alone: "/" answers "one" on the first and "other" on the second. Both wait idle from
// the start, so each request is read by a connection that takes the buffers the other just gave
// back, with the head remembered in them.
class two_routes_on_one_loop {
 public:
  two_routes_on_one_loop() {
    static const auto* routes = [] {
      auto* r = new std::array<http::router, 2>;
      (*r)[0].handle("/", answer<0>, http::answers::same_for_same_request);
      (*r)[1].handle("/", answer<1>, http::answers::same_for_same_request);
      return r;
    }();
    int server_ends[2];
    for (int i = 0; i < 2; ++i) {
      int sv[2];
      EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
      fds_[i] = sv[0];
      server_ends[i] = sv[1];
      EXPECT_EQ(::fcntl(sv[1], F_SETFL, O_NONBLOCK), 0);
    }
    running_ = wire::start_loop([a = server_ends[0], b = server_ends[1]](io::event_loop& l) {
                 // The loop's thread never ends, so its context lives as long as the loop, as a server's
                 // does.
                 static thread_local http::loop_context context;
                 http::connection_task(l, context, a, (*routes)[0]);
                 http::connection_task(l, context, b, (*routes)[1]);
               }) != nullptr;
  }
  ~two_routes_on_one_loop() {
    for (int fd : fds_) ::close(fd);
  }
  two_routes_on_one_loop(const two_routes_on_one_loop&) = delete;
  two_routes_on_one_loop& operator=(const two_routes_on_one_loop&) = delete;

  // False when the loop did not start on the engine under test: the test has failed or been skipped.
  bool running() const { return running_; }

  static constexpr std::string_view bodies[2] = {"one", "other"};
  static std::string reply(int i) {
    return "HTTP/1.1 200 OK\r\nDate: <DATE>\r\nContent-Length: " + std::to_string(bodies[i].size()) +
           "\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n" + std::string(bodies[i]);
  }

  // Sends `bytes` on connection `i` and reads as many bytes back as `want` stands for (fewer on a
  // time-out); returns them with their Dates masked, as `want` has them.
  std::string exchange(int i, std::string_view bytes, const std::string& want) {
    EXPECT_EQ(::send(fds_[i], bytes.data(), bytes.size(), MSG_NOSIGNAL), static_cast<ssize_t>(bytes.size()));
    constexpr std::string_view mark = "<DATE>";
    std::size_t n = want.size();
    for (std::size_t at = want.find(mark); at != std::string::npos; at = want.find(mark, at + 1))
      n += wire::date_width - mark.size();
    std::string got;
    char buf[4096];
    while (got.size() < n) {
      pollfd p{fds_[i], POLLIN, 0};
      if (::poll(&p, 1, 5000) <= 0) break;
      const ssize_t r = ::recv(fds_[i], buf, std::min(sizeof buf, n - got.size()), 0);
      if (r <= 0) break;
      got.append(buf, static_cast<std::size_t>(r));
    }
    return wire::mask_date(got);
  }

 private:
  // A fixed body, as the server's own handler writes: its answer is the one kept whole in the
  // writer's image, which is the answer given again.
  template <int I>
  static void answer(http::response_writer& w, const http::request&) {
    static const http::fixed_body body = http::describe_fixed_body(bodies[I]);
    (void)w.write_body(body);
  }
  int fds_[2] = {-1, -1};
  bool running_ = false;
};

// The buffers that hold a remembered head pass from connection to connection on a loop; the answer
// is given again only through the routes that gave it, where the head is the same bytes.
TEST(pipelining, an_answer_is_given_again_only_through_the_routes_that_gave_it) {
  two_routes_on_one_loop loop;
  if (!loop.running()) return;
  const int order[] = {0, 1, 0, 0, 1, 1, 0};
  for (int i : order) {
    SCOPED_TRACE("a request on the connection answering \"" + std::string(two_routes_on_one_loop::bodies[i]) +
                 "\"");
    const std::string want = two_routes_on_one_loop::reply(i) + two_routes_on_one_loop::reply(i);
    wire::expect_bytes(loop.exchange(i, get_11 + get_11, want), want);
    // Let the connection go idle and give its buffers back before the other one reads.
    std::this_thread::sleep_for(20ms);
  }
}

// The parser and the writer are reused on a connection: each request is read and answered by its
// own fields alone, whether it came in the same read as the one before or after its reply. In each
// row the first request would, if any of its fields were kept, change the second one's answer or
// how the connection goes on: a kept "Expect: 100-continue" would leave the next body unsettled,
// which ends the connection, or would meet the next request's unmet expectation; a kept
// Content-Length would fail a HEAD's zero-length check; a kept keep-alive would hold a 1.0
// connection open.
TEST(pipelining, a_request_takes_nothing_from_the_one_before) {
  struct row {
    const char* name;
    std::string first, second;
    std::string replies;  // both, Date masked
    end_kind end;
  };
  const std::string ok_10 = hello_reply("HTTP/1.0 200 OK");
  const std::string kept_10 = hello_reply("HTTP/1.0 200 OK", "Connection: keep-alive\r\n");
  const std::string closed_11 = hello_reply("HTTP/1.1 200 OK", "Connection: close\r\n");
  const std::string unmet_417 =
      "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: <DATE>\r\nContent-Length: 0\r\n\r\n";
  const row rows[] = {
      {"1.0 keep-alive, then 1.0 without", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "GET / HTTP/1.0\r\n\r\n", kept_10 + ok_10, end_kind::closed_at_once},
      {"1.0 keep-alive, then 1.0 with another token", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "GET / HTTP/1.0\r\nConnection: x\r\n\r\n", kept_10 + ok_10, end_kind::closed_at_once},
      {"1.0 keep-alive, then 1.1", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", get_11,
       kept_10 + hello_reply(), end_kind::open},
      {"1.1 keep-alive token, then 1.0 without",
       "GET / HTTP/1.1\r\nHost: x\r\nConnection: a, keep-alive\r\n\r\n",
       "GET / HTTP/1.0\r\nConnection: a\r\n\r\n", hello_reply() + ok_10, end_kind::closed_at_once},
      {"HEAD, then GET", "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", get_11, hello_head() + hello_reply(),
       end_kind::open},
      {"1.0 keep-alive, then 1.1 close", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", kept_10 + closed_11,
       end_kind::closed_at_once},
      {"Expect: 100-continue without a body, then a body without it",
       "GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", hello_reply() + hello_reply(),
       end_kind::open},
      {"Expect with a value, then a bodiless HEAD",
       "GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n", "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n",
       hello_reply() + hello_head(), end_kind::open},
      {"Expect: 100-continue, then an expectation not met",
       "GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n",
       "GET / HTTP/1.1\r\nHost: x\r\nExpect: foo\r\n\r\n", hello_reply() + unmet_417,
       end_kind::closed_at_once},
      {"Content-Length, then HEAD with Content-Length 0",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc",
       "HEAD / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", hello_reply() + hello_head(),
       end_kind::open},
      {"Content-Length, then GET without a body",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc", get_11, hello_reply() + hello_reply(),
       end_kind::open},
      {"chunked, then Content-Length",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n\r\n",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 2\r\n\r\nde", hello_reply() + hello_reply(),
       end_kind::open},
      {"chunked, then a body of neither",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", get_11,
       hello_reply() + hello_reply(), end_kind::open},
  };
  for (const row& r : rows) {
    for (const bool one_write : {true, false}) {
      SCOPED_TRACE(std::string(r.name) + (one_write ? ", one write" : ", after the first reply"));
      wire::client c(hello_port());
      std::string got;
      if (one_write) {
        c.send(r.first + r.second);
      } else {
        c.send(r.first);
        got = c.read_response(r.first.starts_with("HEAD"));
        c.send(r.second);
      }
      got = wire::mask_date(got);
      got += wire::read_like(c, r.replies.substr(got.size()));
      wire::expect_bytes(got, r.replies);
      expect_end(c, r.end);
    }
  }
}

// ---- peers that send nothing, or stop ----

TEST(connection, idle_peer_gets_nothing_and_stays_open) {
  wire::client c(hello_port());
  EXPECT_TRUE(c.quiet_for(300ms));
  expect_open(c);
}

TEST(connection, peer_that_ends_without_a_byte_gets_nothing) {
  {
    wire::client gone(hello_port());  // connects and closes at once
  }
  wire::client c(hello_port());
  c.shutdown_write();
  EXPECT_EQ(c.read_until_close(), "");
  // The server is unaffected by either.
  wire::client next(hello_port());
  next.send(get_11);
  EXPECT_EQ(read_responses(next, 1), hello_reply());
}

TEST(connection, lf_only_line_ends) {
  wire::client c(hello_port());
  c.send("GET / HTTP/1.1\nHost: x\n\n");
  EXPECT_EQ(read_responses(c, 1), hello_reply());
  expect_open(c);
}

// The response still goes out after the peer's end of stream; the end of stream before the next
// request is then a silent end.
TEST(connection, request_then_peer_shuts_sending_side) {
  for (std::string request : {get_11, std::string("GET / HTTP/1.1\nHost: x\n\n")}) {
    wire::client c(hello_port());
    c.send(request);
    c.shutdown_write();
    EXPECT_EQ(wire::mask_date(c.read_until_close()), hello_reply());
  }
}

// Segments the client's socket has received so far, the handshake's included.
unsigned segments_in(wire::client& c) {
  tcp_info info{};
  socklen_t len = sizeof info;
  EXPECT_EQ(getsockopt(c.fd(), IPPROTO_TCP, TCP_INFO, &info, &len), 0);
  return info.tcpi_segs_in;
}

// The last response on a connection carries the end of stream in its own segment, whether the
// connection ends at once or with the lingering close: the close costs the peer no extra packet.
// A kept-alive exchange on a fresh connection receives the same segments up to its response.
TEST(connection, end_of_stream_leaves_with_the_last_response) {
  wire::client kept(hello_port());
  kept.send(get_11);
  ASSERT_EQ(read_responses(kept, 1), hello_reply());
  const unsigned baseline = segments_in(kept);
  for (const char* request :
       {"GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "GET / HTTP/1.0\r\n\r\n",
        "GET / HTTP/1.1\r\n\r\n",                                            // no Host: the fixed 400 reply
        "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n"}) {  // lingering close
    SCOPED_TRACE(request);
    wire::client c(hello_port());
    c.send(request);
    EXPECT_NE(c.read_until_close(), "");
    EXPECT_EQ(segments_in(c), baseline);
  }
}

// ---- the CR LF skip after POST ----

// Some clients send a stray CR LF after a POST body; up to four such bytes are dropped, and only
// after a POST.
TEST(post_skip, crlf_after_post_is_skipped) {
  struct step {
    std::string first, second;  // sent as two writes, the second after the first reply
  };
  const std::string post_empty = "POST / HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string post_body = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc";
  for (const step& s : {step{post_empty + "\r\n\r\n" + get_11, ""}, step{post_body + "\r\n\r\n" + get_11, ""},
                        step{post_body, "\r\n\r\n" + get_11}, step{post_body + "\r\n", "\r\n" + get_11}}) {
    SCOPED_TRACE(s.first + "|" + s.second);
    wire::client c(hello_port());
    c.send(s.first);
    std::string got = c.read_response();
    if (!s.second.empty()) c.send(s.second);
    got += c.read_response();
    EXPECT_EQ(wire::mask_date(got), hello_reply() + hello_reply());
    expect_open(c);
  }
}

TEST(post_skip, crlf_after_get_makes_the_next_request_malformed) {
  wire::client c(hello_port());
  c.send(get_11 + "\r\n\r\n" + get_11);
  EXPECT_EQ(read_responses(c, 1), hello_reply());
  EXPECT_EQ(c.read_until_close(), plain_400);
  expect_end(c, end_kind::closed_at_once);
}

TEST(post_skip, six_bytes_after_post_leave_a_malformed_request) {
  wire::client c(hello_port());
  c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabc\r\n\r\n\r\n" + get_11);
  EXPECT_EQ(read_responses(c, 1), hello_reply());
  EXPECT_EQ(c.read_until_close(), plain_400);
  expect_end(c, end_kind::closed_at_once);
}

// ---- unread request bodies ----

TEST(request_body, small_body_with_length_keeps_the_connection) {
  wire::client c(hello_port());
  c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n0123456789" + get_11);
  EXPECT_EQ(read_responses(c, 2), hello_reply() + hello_reply());
  expect_open(c);
}

// Just under the discard limit: the server reads the whole body and throws it away before the
// head goes out, so nothing comes while part of the body is still missing.
TEST(request_body, body_under_the_limit_is_discarded_before_the_reply) {
  wire::client c(hello_port());
  const std::string body = wire::random_bytes(262143, 3);
  c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 262143\r\n\r\n" + body.substr(0, 1000));
  EXPECT_TRUE(c.quiet_for(200ms));
  c.send(body.substr(1000) + get_11);
  EXPECT_EQ(read_responses(c, 2), hello_reply() + hello_reply());
  expect_open(c);
}

struct too_large_case {
  const char* name;
  std::string head;
  std::size_t body_size;
  std::string response;
};

void PrintTo(const too_large_case& t, std::ostream* os) { *os << t.name; }

class too_large_body : public testing::TestWithParam<too_large_case> {};

// At or over the limit nothing is read: the reply says close (also to a 1.0 keep-alive peer) and
// the connection ends with the lingering close, so the peer can still read the reply.
TEST_P(too_large_body, closes_with_lingering_close) {
  const too_large_case& t = GetParam();
  wire::client c(hello_port());
  c.send(t.head);
  background_sender sender(c, wire::random_bytes(t.body_size, 4));
  EXPECT_EQ(wire::mask_date(c.read_response()), t.response);
  expect_end(c, end_kind::lingering);
}

INSTANTIATE_TEST_SUITE_P(
    request_body, too_large_body,
    testing::Values(
        too_large_case{"length_262144", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 262144\r\n\r\n",
                       262144, hello_reply("HTTP/1.1 200 OK", "Connection: close\r\n")},
        too_large_case{"length_262144_http10_keep_alive",
                       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nContent-Length: 262144\r\n\r\n", 262144,
                       hello_reply("HTTP/1.0 200 OK", "Connection: close\r\n")},
        too_large_case{"length_one_million", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n",
                       1000000, hello_reply("HTTP/1.1 200 OK", "Connection: close\r\n")},
        too_large_case{"length_one_million_body_held_back",
                       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n", 0,
                       hello_reply("HTTP/1.1 200 OK", "Connection: close\r\n")}),
    [](const testing::TestParamInfo<too_large_case>& i) { return std::string(i.param.name); });

const std::string chunked_post = "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";

// Well-formed chunked bodies, plain and with the optional parts of the coding, are read to their
// end and thrown away, and the next request is answered.
TEST(request_body, chunked_body_read_to_its_end_keeps_the_connection) {
  for (std::string body :
       {std::string("5\r\nhello\r\n0\r\n\r\n"), std::string("5;name=value\r\nhello\r\n0\r\n\r\n"),
        std::string("A\r\n0123456789\r\n0\r\n\r\n"), std::string("5\r\nhello\r\n0\r\nX-Trailer: 1\r\n\r\n"),
        std::string("0\r\n\r\n")}) {
    SCOPED_TRACE(body);
    wire::client c(hello_port());
    c.send(chunked_post + body + get_11);
    EXPECT_EQ(read_responses(c, 2), hello_reply() + hello_reply());
    expect_open(c);
  }
}

// For a chunked body the limit counts decoded bytes: 262144 of them and then the last chunk fit.
TEST(request_body, chunked_body_at_the_limit_is_discarded) {
  wire::client c(hello_port());
  c.send(chunked_post + chunked_data(262144) + "0\r\n\r\n" + get_11);
  EXPECT_EQ(read_responses(c, 2), hello_reply() + hello_reply());
  expect_open(c);
}

TEST(request_body, chunked_body_over_the_limit_is_too_large) {
  wire::client c(hello_port());
  c.send(chunked_post);
  background_sender sender(c, chunked_data(262145) + "0\r\n\r\n" + get_11);
  EXPECT_EQ(read_responses(c, 1), hello_reply("HTTP/1.1 200 OK", "Connection: close\r\n"));
  expect_end(c, end_kind::lingering);
}

// A body that cannot be read to its end still gets the reply, which then says close; the body was
// not cut off by the limit, so the close is immediate.
TEST(request_body, malformed_chunk_in_unread_body_ends_the_connection) {
  for (std::string body : {std::string("zz\r\nhello\r\n0\r\n\r\n"), std::string("5\r\nhelloXX0\r\n\r\n")}) {
    SCOPED_TRACE(body);
    wire::client c(hello_port());
    c.send(chunked_post + body + get_11);
    EXPECT_EQ(read_responses(c, 1), hello_reply("HTTP/1.1 200 OK", "Connection: close\r\n"));
    expect_end(c, end_kind::closed_at_once);
  }
}

TEST(request_body, body_cut_short_by_the_peer) {
  wire::client c(hello_port());
  c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n01234");
  c.shutdown_write();
  EXPECT_EQ(wire::mask_date(c.read_until_close()), hello_reply("HTTP/1.1 200 OK", "Connection: close\r\n"));
}

// When the request itself asks to close, its body is of no use: the reply comes without waiting
// for it and the connection closes at once.
TEST(request_body, closing_request_does_not_wait_for_its_body) {
  struct closing_post {
    std::string request, response;
  };
  for (const closing_post& t :
       {closing_post{"POST / HTTP/1.0\r\nContent-Length: 10\r\n\r\n", hello_reply("HTTP/1.0 200 OK")},
        closing_post{"POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 10\r\n\r\n",
                     hello_reply("HTTP/1.1 200 OK", "Connection: close\r\n")}}) {
    SCOPED_TRACE(t.request);
    wire::client c(hello_port());
    c.send(t.request);
    EXPECT_EQ(read_responses(c, 1), t.response);
    expect_end(c, end_kind::closed_at_once);
  }
}

// The handler never reads the body, so no interim reply is offered; the reply closes, and the
// server waits for the announced body before it closes.
TEST(request_body, expect_continue_with_body_held_back) {
  wire::client c(hello_port());
  c.send("POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n");
  EXPECT_EQ(read_responses(c, 1), hello_reply("HTTP/1.1 200 OK", "Connection: close\r\n"));
  EXPECT_TRUE(c.quiet_for(300ms));
  c.send("0123456789");
  expect_end(c, end_kind::closed_at_once);
}

// After the closing reply to a 100-continue request, what is left of the body decides the end:
// more than 256 KiB is not waited for (lingering close at once); exactly 256 KiB is read and then
// counts as cut off (lingering close); a request that asked to close is not read at all.
TEST(request_body, expect_continue_end_follows_the_body_left) {
  const std::string expect = "POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n";
  const std::string closing = hello_reply("HTTP/1.1 200 OK", "Connection: close\r\n");
  {
    wire::client c(hello_port());
    c.send(expect + "Connection: close\r\nContent-Length: 10\r\n\r\n");
    EXPECT_EQ(read_responses(c, 1), closing);
    expect_end(c, end_kind::closed_at_once);
  }
  for (const char* length : {"262145", "1000000"}) {
    SCOPED_TRACE(length);
    wire::client c(hello_port());
    c.send(expect + "Content-Length: " + length + "\r\n\r\n");
    EXPECT_EQ(read_responses(c, 1), closing);
    expect_end(c, end_kind::lingering);
  }
  {
    wire::client c(hello_port());
    c.send(expect + "Content-Length: 262144\r\n\r\n");
    EXPECT_EQ(read_responses(c, 1), closing);
    EXPECT_TRUE(c.quiet_for(200ms));
    c.send(wire::random_bytes(262144, 5));
    expect_end(c, end_kind::lingering);
  }
}

// On HTTP/1.0, or without a body, the expectation is ignored and the request is an ordinary one.
TEST(request_body, expect_continue_ignored_without_11_body) {
  struct ignored {
    std::string request, response;
  };
  for (const ignored& t :
       {ignored{
            "POST / HTTP/1.0\r\nConnection: keep-alive\r\nExpect: 100-continue\r\nContent-Length: 10\r\n\r\n"
            "0123456789",
            hello_reply("HTTP/1.0 200 OK", "Connection: keep-alive\r\n")},
        ignored{"POST / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 0\r\n\r\n",
                hello_reply()},
        ignored{"GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n", hello_reply()}}) {
    SCOPED_TRACE(t.request);
    wire::client c(hello_port());
    c.send(t.request);
    EXPECT_EQ(read_responses(c, 1), t.response);
    expect_open(c);
  }
}

// ---- a large response to a slow reader ----

bool same_bytes(const std::string& got, const std::string& want) {
  if (got == want) return true;
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  ADD_FAILURE() << "got " << got.size() << " bytes, wanted " << want.size() << "; first difference at " << i;
  return false;
}

// While one connection's response is stalled in the socket buffers, others on the same server are
// answered in full.
TEST(large_response, slow_reader_does_not_hold_up_other_connections) {
  const std::size_t size = 8 << 20;  // 0x800000
  const std::string body = wire::random_bytes(size, 9);
  const std::uint16_t port = wire::server_port(body);
  const std::string head =
      "HTTP/1.1 200 OK\r\nDate: <DATE>\r\n" + octet_type + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string framed = "800000\r\n" + body + "\r\n0\r\n\r\n";

  wire::client slow(port);
  // A fixed small receive buffer (no auto-tuning) makes sure the response cannot all be taken by
  // the kernel, so the server really meets a full socket.
  int rcvbuf = 65536;
  setsockopt(slow.fd(), SOL_SOCKET, SO_RCVBUF, &rcvbuf, sizeof rcvbuf);
  slow.send(get_11);
  EXPECT_EQ(wire::mask_date(slow.read_head()), head);
  std::string slow_got;
  for (int i = 0; i < 16; ++i) {
    slow_got += slow.read_exact(4096);
    std::this_thread::sleep_for(2ms);
  }

  for (int i = 0; i < 4; ++i) {
    wire::client other(port);
    other.send("HEAD / HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(wire::mask_date(other.read_response(true)),
              "HTTP/1.1 200 OK\r\nDate: <DATE>\r\n" + octet_type + "\r\n");
    other.send(get_11);
    EXPECT_EQ(wire::mask_date(other.read_head()), head);
    EXPECT_TRUE(same_bytes(other.read_exact(framed.size()), framed));
    expect_open(other);
  }

  slow_got += slow.read_exact(framed.size() - slow_got.size(), 20s);
  EXPECT_TRUE(same_bytes(slow_got, framed));
  expect_open(slow);
}

}  // namespace
