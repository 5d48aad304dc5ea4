// The loop's waits: "readable or a deadline", whichever comes first resuming the coroutine once (the
// other then lets go of it, so that neither a later timer nor later input resumes it again); and a
// loop that alternates between connections answered in their first turn and connections that wait,
// which on io_uring moves the loop's wait between the epoll set and the ring.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "io/event_loop.hpp"
#include "io/fd_state.hpp"
#include "io/task.hpp"
#include "server/response_writer.hpp"
#include "server/router.hpp"
#include "server/server.hpp"
#include "wire.hpp"

namespace {

using namespace std::chrono_literals;
using clock_type = io::event_loop::clock;

// What the coroutine on the loop saw, read by the test's thread.
struct record {
  std::atomic<int> step{0};               // how far the coroutine has come
  std::atomic<long long> waited_ms[3]{};  // how long each wait lasted
  std::atomic<int> resumed_early{0};      // a wait that ended with neither input nor its time
};

// Drains what the socket holds, as a connection does before it waits again.
void drain(io::event_loop& loop, io::fd_state& s) {
  char buf[64];
  while (loop.recv(s, buf, sizeof buf) > 0) {
  }
}

long long since(clock_type::time_point t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t).count();
}

// 1. Input at 10 ms ends a wait whose time is 200 ms; 2. a wait of 400 ms with no input ends at its
// time, not at the first wait's (cancelled) time; 3. a plain readable wait then ends only with input,
// though the second wait's timer has come and gone.
io::detached waits(io::event_loop& loop, int fd, record& r) {
  io::fd_state s;
  s.fd = fd;
  if (!loop.add(s).ok()) co_return;
  drain(loop, s);
  auto start = clock_type::now();
  co_await loop.readable_until(s, start + 200ms);
  r.waited_ms[0] = since(start);
  if (!s.readable) r.resumed_early++;
  drain(loop, s);
  r.step = 1;

  start = clock_type::now();
  co_await loop.readable_until(s, start + 400ms);
  r.waited_ms[1] = since(start);
  if (s.readable) r.resumed_early++;  // the test sends nothing during this wait
  r.step = 2;

  start = clock_type::now();
  co_await loop.readable(s);
  r.waited_ms[2] = since(start);
  drain(loop, s);
  r.step = 3;
  (void)co_await loop.close(s);
}

TEST(loop_wait, readable_or_deadline_resumes_once_whichever_comes_first) {
  int sv[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv), 0);
  ASSERT_EQ(::fcntl(sv[1], F_SETFL, O_NONBLOCK), 0);
  static record r;  // the loop's thread never ends; nor does what it may still touch
  if (wire::start_loop([fd = sv[1]](io::event_loop& l) { waits(l, fd, r); }) == nullptr) {
    ::close(sv[0]);
    return;
  }
  auto wait_for_step = [](int step, std::chrono::milliseconds limit) {
    const auto until = clock_type::now() + limit;
    while (r.step.load() < step && clock_type::now() < until) std::this_thread::sleep_for(1ms);
    return r.step.load() >= step;
  };
  std::this_thread::sleep_for(10ms);
  ASSERT_EQ(::send(sv[0], "x", 1, MSG_NOSIGNAL), 1);
  ASSERT_TRUE(wait_for_step(1, 2s));
  EXPECT_LT(r.waited_ms[0].load(), 180) << "input ended the wait";

  ASSERT_TRUE(wait_for_step(2, 2s));
  EXPECT_GE(r.waited_ms[1].load(), 400) << "the wait ended at its own time, not the cancelled one's";
  EXPECT_LT(r.waited_ms[1].load(), 1500);

  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(r.step.load(), 2) << "nothing but input ends a plain wait";
  ASSERT_EQ(::send(sv[0], "y", 1, MSG_NOSIGNAL), 1);
  ASSERT_TRUE(wait_for_step(3, 2s));
  EXPECT_GE(r.waited_ms[2].load(), 200);
  EXPECT_EQ(r.resumed_early.load(), 0);
  ::close(sv[0]);
}

// One loop, so that every connection of the test meets the same loop in whatever wait the one before
// left it. A connection answered and closed in its first turn leaves the ring (on io_uring) carrying
// nothing; one that then has to wait for its second request must still be served at once, as must
// new connections while it waits, and a request arriving on it after the others have gone.
TEST(loop_wait, connections_that_wait_and_those_that_do_not_alternate_on_one_loop) {
  static auto* routes = [] {
    auto* r = new http::router;
    r->handle("/",
              [](http::response_writer& w, const http::request&) { (void)w.write_body("Hello,World!"); });
    return r;
  }();
  http::http_server* server = wire::start_server(*routes, 1);
  if (server == nullptr) return;
  const std::string close_get = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  const std::string close_reply = wire::hello_reply("HTTP/1.1 200 OK", "Connection: close\r\n");
  auto one_at_once = [&] {
    wire::client c(server->port());
    c.send(close_get);
    wire::expect_bytes(wire::mask_date(c.read_until_close(1s)), close_reply);
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    one_at_once();
    one_at_once();
    wire::client kept(server->port());
    kept.send(wire::good_get);
    wire::expect_bytes(wire::read_like(kept, wire::served_11), wire::served_11);
    std::this_thread::sleep_for(20ms);  // it waits now
    kept.send(wire::good_get);
    wire::expect_bytes(wire::read_like(kept, wire::served_11), wire::served_11);
    one_at_once();
    std::this_thread::sleep_for(20ms);
    kept.send(wire::good_get);
    wire::expect_bytes(wire::read_like(kept, wire::served_11), wire::served_11);
  }
  // The waiting connections have gone; the loop waits again as it did at the start.
  std::this_thread::sleep_for(50ms);
  one_at_once();
  wire::client late(server->port());
  late.send(wire::good_get);
  wire::expect_bytes(wire::read_like(late, wire::served_11), wire::served_11);
  std::this_thread::sleep_for(20ms);
  late.send(wire::good_get);
  wire::expect_bytes(wire::read_like(late, wire::served_11), wire::served_11);
}

}  // namespace
