// Slow peers on a one-loop server: heads (and a chunked body) trickled in one byte at a time over
// seconds are answered exactly, while other connections on the same event loop keep getting their
// responses without delay.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "server/response_writer.hpp"
#include "server/router.hpp"
#include "server/server.hpp"
#include "wire.hpp"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr std::string_view hello = "Hello,World!";
const std::string& hello_reply = wire::served_11;

// Loose bound for one exchange on loopback while the loop is busy with slow peers: a slow peer that
// blocked the loop would push this to the length of its trickle (seconds).
constexpr auto response_bound = 200ms;
constexpr auto trickle_time = 3s;

void hello_handler(http::response_writer& w, const http::request&) { (void)w.write_body(hello); }

// One event loop only, so every connection of a test shares the loop with the slow peers; 0 when the
// test has failed or been skipped. Each test has a server of its own, kept for the life of the process
// like the other test servers.
std::uint16_t one_loop_port() {
  static auto* routes = [] {
    auto* r = new http::router;
    r->handle("/", hello_handler);
    return r;
  }();
  http::http_server* server = wire::start_server(*routes, 1);
  return server ? server->port() : 0;
}

// Sends `bytes` one byte per send, spread evenly over `total`. Before the last byte the server must
// not have answered: the request is not complete yet.
void trickle(wire::client& c, std::string_view bytes, std::chrono::milliseconds total) {
  auto gap = total / static_cast<long>(bytes.size());
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i + 1 == bytes.size()) {
      EXPECT_TRUE(c.quiet_for(0ms)) << "answered before the request was complete";
    }
    c.send(bytes.substr(i, 1));
    std::this_thread::sleep_for(gap);
  }
}

struct latency_stats {
  std::vector<double> ms;
  void add(clock_type::duration d) { ms.push_back(std::chrono::duration<double, std::milli>(d).count()); }
  double max() const { return ms.empty() ? 0 : *std::max_element(ms.begin(), ms.end()); }
  double median() {
    if (ms.empty()) return 0;
    std::sort(ms.begin(), ms.end());
    return ms[ms.size() / 2];
  }
};

// While `busy` holds, exchanges requests on one kept-alive connection and on fresh connections
// (which the same loop must accept), timing each; every response is checked exactly.
void serve_others_meanwhile(std::uint16_t port, const std::atomic<bool>& busy, latency_stats& kept,
                            latency_stats& fresh) {
  const std::string get = "GET /fast HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  wire::client keep(port);
  while (busy.load()) {
    auto t0 = clock_type::now();
    keep.send(get);
    std::string r = keep.read_response(false, 2s);
    kept.add(clock_type::now() - t0);
    EXPECT_EQ(wire::mask_date(r), hello_reply);

    t0 = clock_type::now();
    {
      wire::client once(port);
      once.send(get);
      r = once.read_response(false, 2s);
    }
    fresh.add(clock_type::now() - t0);
    EXPECT_EQ(wire::mask_date(r), hello_reply);
    std::this_thread::sleep_for(20ms);
  }
}

void expect_quick(latency_stats& s, const char* what) {
  double median = s.median();
  std::printf("[ slow peer ] %s: %zu exchanges, median %.2f ms, max %.2f ms\n", what, s.ms.size(), median,
              s.max());
  EXPECT_GT(s.ms.size(), 10u) << what;
  const double bound_ms = std::chrono::duration<double, std::milli>(response_bound).count();
  EXPECT_LT(s.max(), bound_ms) << what;
}

TEST(slow_peer, heads_sent_a_byte_at_a_time_are_served_and_do_not_slow_the_loop) {
  const std::uint16_t port = one_loop_port();
  if (port == 0) return;

  // Several trickling peers at once: plain, with many fields, HTTP/1.0 keep-alive, LF line ends.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GET /slow/1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", hello_reply},
      {"GET /slow/2?q=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nUser-Agent: trickle\r\nAccept: */*\r\n"
       "X-Padding: aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa\r\n\r\n",
       hello_reply},
      {"HEAD /slow/3 HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
       "HTTP/1.0 200 OK\r\nDate: <DATE>\r\nContent-Length: 12\r\nContent-Type: text/plain; charset=utf-8\r\n"
       "Connection: keep-alive\r\n\r\n"},
      {"GET /slow/4 HTTP/1.1\nHost: 127.0.0.1\n\n", hello_reply},
  };

  std::atomic<int> running{static_cast<int>(cases.size())};
  std::atomic<bool> busy{true};
  std::vector<std::thread> slow;
  for (const auto& [request, reply] : cases) {
    slow.emplace_back([&, request = request, reply = reply] {
      wire::client c(port);
      trickle(c, request, trickle_time);
      bool head_only = request.rfind("HEAD", 0) == 0;
      EXPECT_EQ(wire::mask_date(c.read_response(head_only)), reply);
      // The connection is still usable afterwards.
      c.send("GET /after HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
      EXPECT_EQ(wire::mask_date(c.read_response()), hello_reply);
      if (--running == 0) busy.store(false);
    });
  }

  latency_stats kept, fresh;
  serve_others_meanwhile(port, busy, kept, fresh);
  for (auto& t : slow) t.join();
  expect_quick(kept, "kept-alive connection");
  expect_quick(fresh, "new connection per request");
}

// A whole head, then a chunked body trickled byte by byte: the server waits for the body (it must
// be thrown away before the response head) without holding up the loop.
TEST(slow_peer, chunked_body_sent_a_byte_at_a_time_is_read_and_thrown_away) {
  const std::uint16_t port = one_loop_port();
  if (port == 0) return;
  std::atomic<bool> busy{true};
  std::thread slow([&] {
    wire::client c(port);
    c.send("POST /slow/body HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    trickle(c, "5\r\nhello\r\n7;x=1\r\n, world\r\n0\r\n\r\n", trickle_time);
    EXPECT_EQ(wire::mask_date(c.read_response()), hello_reply);
    wire::end_kind end = wire::observe_end(c, nullptr, 100ms);
    EXPECT_STREQ(wire::to_string(end), wire::to_string(wire::end_kind::open));
    busy.store(false);
  });
  latency_stats kept, fresh;
  serve_others_meanwhile(port, busy, kept, fresh);
  slow.join();
  expect_quick(kept, "kept-alive connection (slow body)");
  expect_quick(fresh, "new connection per request (slow body)");
}

}  // namespace
