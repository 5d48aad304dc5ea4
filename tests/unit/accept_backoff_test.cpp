// The accept back-off's decisions on a clock of the test's own: the delays it logs and waits, and
// how a success resets them, whichever loop's it is and wherever it falls between two failures.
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

// One step of a sequence: `after` passes on the clock, then one loop does `what`.
enum class op { fail, accept, left };
struct step {
  std::chrono::milliseconds after;
  op what;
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
    steps.push_back({last, op::fail, std::chrono::milliseconds(ms), text});
    last = std::chrono::milliseconds(ms);
  }
  return steps;
}

TEST(accept_backoff, logs_and_waits_the_single_loop_sequence) {
  const std::vector<sequence_case> cases = {
      {"failures in a row double the delay up to 1 s", failures_at_each_end()},
      {"nothing runs before the first failure",
       {{0ms, op::left, 0ms}, {0ms, op::fail, 5ms, "5ms"}, {1ms, op::left, 4ms}, {4ms, op::left, 0ms}}},
      {"a failure while the delay runs waits out the rest and logs nothing",
       {{0ms, op::fail, 5ms, "5ms"},
        {2ms, op::fail, 3ms},
        {2ms, op::fail, 1ms},
        {1ms, op::fail, 10ms, "10ms"}}},
      {"a success resets the delay: the next failure logs 5ms",
       {{0ms, op::fail, 5ms, "5ms"},
        {5ms, op::fail, 10ms, "10ms"},
        {10ms, op::fail, 20ms, "20ms"},
        {20ms, op::accept},
        {0ms, op::fail, 5ms, "5ms"},
        {5ms, op::fail, 10ms, "10ms"}}},
      // Another loop's accept, done while this delay runs: the shortage it was waiting out has ended.
      {"a success while the delay runs ends it for every loop",
       {{0ms, op::fail, 5ms, "5ms"},
        {5ms, op::fail, 10ms, "10ms"},
        {1ms, op::left, 9ms},
        {0ms, op::accept},
        {0ms, op::left, 0ms},
        {1ms, op::fail, 5ms, "5ms"},
        {1ms, op::left, 4ms}}},
      {"successes with nothing to reset change nothing",
       {{0ms, op::accept}, {0ms, op::accept}, {0ms, op::fail, 5ms, "5ms"}, {5ms, op::fail, 10ms, "10ms"}}},
      {"successes together reset once",
       {{0ms, op::fail, 5ms, "5ms"},
        {5ms, op::fail, 10ms, "10ms"},
        {10ms, op::accept},
        {0ms, op::accept},
        {0ms, op::fail, 5ms, "5ms"},
        {5ms, op::fail, 10ms, "10ms"}}},
      {"at 1 s a success still starts again at 5ms",
       [] {
         std::vector<step> steps = failures_at_each_end();
         steps.push_back({1000ms, op::accept});
         steps.push_back({0ms, op::fail, 5ms, "5ms"});
         steps.push_back({5ms, op::fail, 10ms, "10ms"});
         return steps;
       }()},
  };
  for (const sequence_case& c : cases) {
    SCOPED_TRACE(c.name);
    lines.clear();
    fake_now = accept_backoff::clock::time_point{} + 1h;
    accept_backoff backoff(keep_line, read_fake_clock);
    for (std::size_t i = 0; i < c.steps.size(); ++i) {
      const step& s = c.steps[i];
      SCOPED_TRACE("step " + std::to_string(i));
      fake_now += s.after;
      const std::size_t lines_before = lines.size();
      switch (s.what) {
        case op::fail:
          EXPECT_EQ(backoff.failed(error).count(), s.wait.count());
          if (s.logged.empty()) {
            EXPECT_EQ(lines.size(), lines_before);
          } else {
            ASSERT_EQ(lines.size(), lines_before + 1);
            EXPECT_EQ(lines.back(), line_for(s.logged));
          }
          break;
        case op::accept:
          backoff.accepted();
          EXPECT_EQ(lines.size(), lines_before);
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

// Loops that fail and succeed at once, on the real clock: every line the back-off logs is a step of
// the single-loop sequence (5ms, or the double of the line before up to 1 s), and once they have
// stopped, one success makes the next failure start again at 5ms.
TEST(accept_backoff, loops_failing_and_succeeding_at_once_keep_one_sequence) {
  lines.clear();
  accept_backoff backoff(keep_line);
  std::vector<std::thread> loops;
  for (int t = 0; t < 4; ++t) {
    loops.emplace_back([&backoff, t] {
      for (int i = 0; i < 2000; ++i) {
        if ((i + t) % 3 == 0) {
          backoff.accepted();
        } else if (backoff.delay_left().count() == 0) {
          (void)backoff.failed(error);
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
  backoff.accepted();
  lines.clear();
  EXPECT_EQ(backoff.failed(error).count(), 5);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines.back(), line_for("5ms"));
}

}  // namespace
