// The accept back-off's decisions on a clock of the test's own: the delays it logs and waits, and
// how a success resets them, whichever loop's it is and however it overlaps another loop's failure.
#include "server/accept_backoff.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using http::accept_backoff;

constexpr std::string_view error = "accept tcp [::]:447: accept4: too many open files";

accept_backoff::clock::time_point fake_now;
accept_backoff::clock::time_point read_fake_clock() { return fake_now; }

std::vector<std::string> lines;
void keep_line(std::string_view line) { lines.emplace_back(line); }

std::string line_for(std::string_view delay) {
  return "http: Accept error: " + std::string(error) + "; retrying in " + std::string(delay);
}

// One step of a sequence: `after` passes on the clock, then loop `loop` does `what` (an accept begun
// and closed at once, or a look at the delay).
enum class op { fail, accept, nothing, left };
struct step {
  std::chrono::milliseconds after;
  op what;
  std::size_t loop = 0;
  std::chrono::milliseconds wait{};  // fail: the wait returned; left: delay_left()
  std::string_view logged = "";      // fail: the delay its line logs; empty: no line
};

struct sequence_case {
  const char* name;
  std::vector<step> steps;
};

// Each failure tried at the end of the delay before it, as a single loop tries.
std::vector<step> failures_at_each_end() {
  std::vector<step> steps;
  std::chrono::milliseconds last{0};
  for (auto [ms, text] : std::initializer_list<std::pair<long, std::string_view>>{{5, "5ms"},
                                                                                  {10, "10ms"},
                                                                                  {20, "20ms"},
                                                                                  {40, "40ms"},
                                                                                  {80, "80ms"},
                                                                                  {160, "160ms"},
                                                                                  {320, "320ms"},
                                                                                  {640, "640ms"},
                                                                                  {1000, "1s"},
                                                                                  {1000, "1s"},
                                                                                  {1000, "1s"}}) {
    steps.push_back({last, op::fail, 0, std::chrono::milliseconds(ms), text});
    last = std::chrono::milliseconds(ms);
  }
  return steps;
}

TEST(accept_backoff, logs_and_waits_the_single_loop_sequence) {
  constexpr op fail = op::fail, accept = op::accept, nothing = op::nothing, left = op::left;
  const std::vector<sequence_case> cases = {
      {"failures in a row double the delay up to 1 s", failures_at_each_end()},
      {"nothing runs before the first failure",
       {{0ms, left, 0, 0ms}, {0ms, fail, 0, 5ms, "5ms"}, {1ms, left, 1, 4ms}, {4ms, left, 2, 0ms}}},
      {"a failure while the delay runs waits out the rest and logs nothing",
       {{0ms, fail, 0, 5ms, "5ms"}, {2ms, fail, 1, 3ms}, {2ms, fail, 2, 1ms}, {1ms, fail, 1, 10ms, "10ms"}}},
      {"a success resets the delay: the next failure logs 5ms",
       {{0ms, fail, 0, 5ms, "5ms"},
        {5ms, fail, 0, 10ms, "10ms"},
        {10ms, fail, 0, 20ms, "20ms"},
        {20ms, accept, 0},
        {0ms, fail, 0, 5ms, "5ms"},
        {5ms, fail, 0, 10ms, "10ms"}}},
      {"another loop's success resets it as well",
       {{0ms, fail, 0, 5ms, "5ms"},
        {5ms, fail, 1, 10ms, "10ms"},
        {10ms, accept, 2},
        {0ms, fail, 1, 5ms, "5ms"},
        {5ms, fail, 0, 10ms, "10ms"}}},
      // Another loop's accept, done while this delay runs: the shortage it was waiting out has ended.
      {"a success while the delay runs ends it for every loop",
       {{0ms, fail, 0, 5ms, "5ms"},
        {5ms, fail, 0, 10ms, "10ms"},
        {1ms, left, 1, 9ms},
        {0ms, accept, 1},
        {0ms, left, 0, 0ms},
        {1ms, fail, 2, 5ms, "5ms"},
        {1ms, left, 0, 4ms}}},
      {"an accept with nothing to take resets nothing",
       {{0ms, fail, 0, 5ms, "5ms"}, {5ms, nothing, 1}, {0ms, fail, 0, 10ms, "10ms"}}},
      {"successes with nothing to reset change nothing",
       {{0ms, accept, 0}, {0ms, accept, 1}, {0ms, fail, 0, 5ms, "5ms"}, {5ms, fail, 1, 10ms, "10ms"}}},
      {"successes together reset once",
       {{0ms, fail, 0, 5ms, "5ms"},
        {5ms, fail, 0, 10ms, "10ms"},
        {10ms, accept, 1},
        {0ms, accept, 2},
        {0ms, fail, 0, 5ms, "5ms"},
        {5ms, fail, 0, 10ms, "10ms"}}},
      {"at 1 s a success still starts again at 5ms",
       [] {
         std::vector<step> steps = failures_at_each_end();
         steps.push_back({1000ms, op::accept, 1});
         steps.push_back({0ms, op::fail, 0, 5ms, "5ms"});
         steps.push_back({5ms, op::fail, 0, 10ms, "10ms"});
         return steps;
       }()},
  };
  for (const sequence_case& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    fake_now = accept_backoff::clock::time_point{} + 1h;
    accept_backoff backoff(3, keep_line, read_fake_clock);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      fake_now += s.after;
      const std::size_t lines_before = lines.size();
      if (s.what != op::left) backoff.accepting(s.loop);
      switch (s.what) {
        case op::fail:
          EXPECT_EQ(backoff.failed(s.loop, error).count(), s.wait.count());
          if (s.logged.empty()) {
            EXPECT_EQ(lines.size(), lines_before);
          } else {
            ASSERT_EQ(lines.size(), lines_before + 1);
            EXPECT_EQ(lines.back(), line_for(s.logged));
          }
          break;
        case op::accept:
          backoff.accepted(s.loop);
          EXPECT_EQ(lines.size(), lines_before);
          break;
        case op::nothing:
          backoff.ended(s.loop);
          break;
        case op::left:
          EXPECT_EQ(backoff.delay_left().count(), s.wait.count());
          break;
      }
    }
  }
}

TEST(accept_backoff, delay_text_is_the_logged_duration) {
  EXPECT_EQ(accept_backoff::delay_text(5ms), "5ms");
  EXPECT_EQ(accept_backoff::delay_text(640ms), "640ms");
  EXPECT_EQ(accept_backoff::delay_text(1000ms), "1s");
}

// Loop 1 has begun the accept that takes the last descriptor; loop 0's accept then fails for want of
// it, and comes back before loop 1 has said it succeeded. The success came first, so loop 0's failure
// starts the sequence again at 5ms instead of doubling the delay, however late the success is told.
TEST(accept_backoff, a_success_begun_before_a_failure_counts_before_it) {
  lines.clear();
  fake_now = accept_backoff::clock::time_point{} + 1h;
  accept_backoff backoff(2, keep_line, read_fake_clock);
  backoff.accepting(0);
  (void)backoff.failed(0, error);  // 5ms
  fake_now += 5ms;
  backoff.accepting(0);
  (void)backoff.failed(0, error);  // 10ms
  fake_now += 10ms;
  backoff.accepting(1);
  std::chrono::milliseconds waited{};
  std::thread failing([&backoff, &waited] {
    backoff.accepting(0);
    waited = backoff.failed(0, error);
  });
  // Whether or not loop 0 has come to its decision by now, it waits for this to be told.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(lines.size(), 2u);
  backoff.accepted(1);
  failing.join();
  EXPECT_EQ(waited.count(), 5);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines.back(), line_for("5ms"));
}

// Loops that fail and succeed at once, on the real clock: every line the back-off logs is a step of
// the single-loop sequence (5ms, or the double of the line before up to 1 s), and once they have
// stopped, one success makes the next failure start again at 5ms.
TEST(accept_backoff, loops_failing_and_succeeding_at_once_keep_one_sequence) {
  lines.clear();
  constexpr int loop_count = 4;
  accept_backoff backoff(loop_count, keep_line);
  std::vector<std::thread> loops;
  for (int t = 0; t < loop_count; ++t) {
    loops.emplace_back([&backoff, t] {
      const auto i = static_cast<std::size_t>(t);
      for (int n = 0; n < 2000; ++n) {
        if (backoff.delay_left().count() > 0) continue;
        backoff.accepting(i);
        switch ((n + t) % 3) {
          case 0:
            backoff.accepted(i);
            break;
          case 1:
            (void)backoff.failed(i, error);
            break;
          default:
            backoff.ended(i);
            break;
        }
      }
    });
  }
  for (auto& t : loops) t.join();
  ASSERT_FALSE(lines.empty());
  std::string previous;
  for (const std::string& line : lines) {
    const std::string delay = line.substr(line.rfind(' ') + 1);
    if (previous.empty()) {
      EXPECT_EQ(delay, "5ms");
    } else if (delay != "5ms") {
      const long before = previous == "1s" ? 1000 : std::stol(previous);
      EXPECT_EQ(delay, accept_backoff::delay_text(std::min(std::chrono::milliseconds(before * 2), 1000ms)))
          << "after " << previous;
    }
    previous = delay;
  }
  backoff.accepting(2);
  backoff.accepted(2);
  lines.clear();
  backoff.accepting(1);
  EXPECT_EQ(backoff.failed(1, error).count(), 5);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines.back(), line_for("5ms"));
}

}  // namespace
