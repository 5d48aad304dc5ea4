// The loop's wait for "readable or a deadline": whichever comes first resumes the coroutine once, and
// the other lets go of it, so that neither a later timer nor later input resumes it again.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "io/event_loop.hpp"
#include "io/fd_state.hpp"
#include "io/task.hpp"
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

// 1. Input at 10 ms ends a wait whose time is 100 ms; 2. a wait of 300 ms with no input ends at its
// time, not at the first wait's (cancelled) time; 3. a plain readable wait then ends only with input,
// though the second wait's timer has come and gone.
io::detached waits(io::event_loop& loop, int fd, record& r) {
  io::fd_state s;
  s.fd = fd;
  if (!loop.add(s).ok()) co_return;
  drain(loop, s);
  auto start = clock_type::now();
  co_await loop.readable_until(s, start + 100ms);
  r.waited_ms[0] = since(start);
  if (!s.readable) r.resumed_early++;
  drain(loop, s);
  r.step = 1;

  start = clock_type::now();
  co_await loop.readable_until(s, start + 300ms);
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
  EXPECT_LT(r.waited_ms[0].load(), 90) << "input ended the wait";

  ASSERT_TRUE(wait_for_step(2, 2s));
  EXPECT_GE(r.waited_ms[1].load(), 300) << "the wait ended at its own time, not the cancelled one's";
  EXPECT_LT(r.waited_ms[1].load(), 1000);

  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(r.step.load(), 2) << "nothing but input ends a plain wait";
  ASSERT_EQ(::send(sv[0], "y", 1, MSG_NOSIGNAL), 1);
  ASSERT_TRUE(wait_for_step(3, 2s));
  EXPECT_GE(r.waited_ms[2].load(), 200);
  EXPECT_EQ(r.resumed_early.load(), 0);
  ::close(sv[0]);
}

}  // namespace
