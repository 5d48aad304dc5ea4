// The console lines: the logger's exact date-time prefix in a fixed zone, its newline rule, one write per
// line under concurrency, standard-output lines, and the console writer: lines in order, a stream that does
// not keep up costing lines but never the caller's time, and a stream whose reader has gone ending the
// process.
#include "log/logger.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <future>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Sets TZ for the test and puts the old zone back afterwards.
class zone_guard {
 public:
  explicit zone_guard(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~zone_guard() {
    if (old_)
      ::setenv("TZ", old_->c_str(), 1);
    else
      ::unsetenv("TZ");
    ::tzset();
  }

 private:
  std::optional<std::string> old_;
};

// Points fd `target` at a pipe for the guard's life. A reader thread drains the pipe as it fills, so writers
// never block on a full pipe; take() ends the capture and returns everything written.
class captured_fd {
 public:
  explicit captured_fd(int target) : target_(target) {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    saved_ = ::dup(target);
    ::dup2(p[1], target);
    ::close(p[1]);
    reader_ = std::thread([this, fd = p[0]] {
      char buf[65536];
      ssize_t n;
      while ((n = ::read(fd, buf, sizeof buf)) > 0) text_.append(buf, static_cast<std::size_t>(n));
      ::close(fd);
    });
  }
  ~captured_fd() { take(); }

  std::string take() {
    if (saved_ >= 0) {
      ::dup2(saved_, target_);  // drops the pipe's last writer, so the reader sees its end
      ::close(saved_);
      saved_ = -1;
      reader_.join();
    }
    return text_;
  }

 private:
  int target_;
  int saved_ = -1;
  std::thread reader_;
  std::string text_;
};

// 2009-11-10 23:00:00 UTC.
constexpr std::time_t fixed_time = 1257894000;

TEST(logger_lines, prefix_in_local_zone) {
  struct zone_case {
    const char* tz;
    std::time_t when;
    const char* prefix;
  };
  const zone_case cases[] = {
      {"UTC", fixed_time, "2009/11/10 23:00:00 "},
      {"UTC", 0, "1970/01/01 00:00:00 "},
      {"UTC", 1704067199, "2023/12/31 23:59:59 "},
      {"UTC", 946684800 + 31 * 86400 + 28 * 86400 + 3661, "2000/02/29 01:01:01 "},
      {"JST-9", fixed_time, "2009/11/11 08:00:00 "},  // the zone carries the date over midnight
      {"EST+5", fixed_time, "2009/11/10 18:00:00 "},
      {"XYZ-5:30", fixed_time, "2009/11/11 04:30:00 "},
      {"UTC", -62135596800, "0001/01/01 00:00:00 "},  // years below 1000 keep four digits
      {"UTC", 253402300799, "9999/12/31 23:59:59 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tz + std::string(" ") + std::to_string(c.when));
    zone_guard zone(c.tz);
    char out[logger::max_log_prefix];
    const std::size_t n = logger::format_log_prefix(out, c.when);
    EXPECT_EQ(std::string(out, n), c.prefix);
  }
}

TEST(logger_lines, newline_is_added_only_when_missing) {
  zone_guard zone("UTC");
  struct line_case {
    std::string message;
    std::string line;
  };
  const std::string p = "2009/11/10 23:00:00 ";
  const line_case cases[] = {
      {"Failed to start server: x", p + "Failed to start server: x\n"},
      {"ends in one\n", p + "ends in one\n"},
      {"two\n\n", p + "two\n\n"},
      {"", p + "\n"},
      {"\n", p + "\n"},
      {"inner\nline", p + "inner\nline\n"},
      {"crlf\r\n", p + "crlf\r\n"},
      {std::string(5000, 'x'), p + std::string(5000, 'x') + "\n"},
  };
  std::string out = "left over";
  for (const auto& c : cases) {
    logger::format_log_line(out, c.message, fixed_time);
    EXPECT_EQ(out, c.line);
  }
}

TEST(logger_lines, log_line_writes_prefixed_line_to_stderr) {
  captured_fd err(STDERR_FILENO);
  const std::time_t before = std::time(nullptr);
  logger::log_line("hello there");
  const std::time_t after = std::time(nullptr);
  const std::string got = err.take();
  std::string at_before, at_after;
  logger::format_log_line(at_before, "hello there", before);
  logger::format_log_line(at_after, "hello there", after);
  EXPECT_TRUE(got == at_before || got == at_after) << got;
}

// Many threads, lines both below and above the stack-buffer size: every line arrives whole and unmixed.
TEST(logger_lines, each_line_is_one_write) {
  constexpr int threads = 8, per_thread = 200;
  captured_fd err(STDERR_FILENO);
  std::vector<std::thread> pool;
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([t] {
      for (int i = 0; i < per_thread; ++i) {
        const std::size_t width = i % 2 == 0 ? 40 : 3000;  // both fit a pipe's atomic write size
        std::string message = "t";
        message += std::to_string(t);
        message += " i";
        message += std::to_string(i);
        message += ' ';
        message.append(width, static_cast<char>('a' + t));
        logger::log_line(message);
      }
    });
  }
  for (auto& th : pool) th.join();
  const std::string out = err.take();

  std::set<std::string> seen;
  std::size_t start = 0;
  while (start < out.size()) {
    const std::size_t end = out.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = out.substr(start, end - start);
    start = end + 1;
    ASSERT_GT(line.size(), 20u);
    const std::string msg = line.substr(20);
    const int t = std::stoi(msg.substr(1));
    const int i = std::stoi(msg.substr(msg.find(" i") + 2));
    const std::size_t width = i % 2 == 0 ? 40 : 3000;
    EXPECT_EQ(msg.substr(msg.rfind(' ') + 1), std::string(width, static_cast<char>('a' + t))) << line;
    seen.insert(msg.substr(0, msg.rfind(' ')));
  }
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(threads * per_thread));
}

TEST(logger_lines, print_line_adds_newline) {
  const std::string long_text(10000, 'z');
  captured_fd out(STDOUT_FILENO);
  logger::print_line("Server started!");
  logger::print_line("");
  logger::print_line(long_text);
  EXPECT_EQ(out.take(), "Server started!\n\n" + long_text + "\n");
}

// A pipe for a console_writer under test; the test reads its other end when it chooses.
struct test_pipe {
  int read_end = -1;
  int write_end = -1;
  test_pipe() {
    int p[2];
    EXPECT_EQ(::pipe2(p, O_CLOEXEC), 0);
    read_end = p[0];
    write_end = p[1];
  }
  ~test_pipe() {
    if (read_end >= 0) ::close(read_end);
    if (write_end >= 0) ::close(write_end);
  }
  // Everything the pipe holds now, waiting at most `wait` for the first byte.
  std::string read_available(std::chrono::milliseconds wait = std::chrono::milliseconds(0)) {
    std::string out;
    char buf[65536];
    pollfd p{read_end, POLLIN, 0};
    int timeout = static_cast<int>(wait.count());
    while (::poll(&p, 1, timeout) > 0) {
      const ssize_t n = ::read(read_end, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
      timeout = 0;
    }
    return out;
  }
};

// Runs `f` on another thread and reports whether it returned within `bound` (generous: only a call that waits
// on the stream misses it).
template <class F>
bool returns_within(F f, std::chrono::seconds bound) {
  auto done = std::async(std::launch::async, f);
  return done.wait_for(bound) == std::future_status::ready;
}

std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

TEST(console_writer, lines_from_many_threads_arrive_whole_and_in_order) {
  constexpr int threads = 4, per_thread = 2000;
  test_pipe p;
  std::string got;
  std::thread reader([&] {
    char buf[65536];
    ssize_t n;
    while ((n = ::read(p.read_end, buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  {
    logger::console_writer w(p.write_end, 1 << 20);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t) {
      pool.emplace_back([&w, t] {
        for (int i = 0; i < per_thread; ++i)
          w.push('t' + std::to_string(t) + " " + std::to_string(i) + " " + std::string(100, 'a' + t) + "\n");
      });
    }
    for (auto& th : pool) th.join();
  }  // the writer writes what is queued before it ends
  ::close(p.write_end);
  p.write_end = -1;
  reader.join();

  int next[threads] = {};
  for (const std::string& line : split_lines(got)) {
    const int t = std::stoi(line.substr(1));
    const int i = std::stoi(line.substr(line.find(' ') + 1));
    ASSERT_EQ(line, "t" + std::to_string(t) + " " + std::to_string(i) + " " + std::string(100, 'a' + t));
    EXPECT_EQ(i, next[t]) << "out of order";
    next[t] = i + 1;
  }
  for (int t = 0; t < threads; ++t) EXPECT_EQ(next[t], per_thread);
}

// Nobody reads the stream: pushing never waits, the lines that find the queue full are counted, and the line
// that says how many comes exactly where they are missing, as soon as the stream takes bytes again. (Lines
// can be dropped before the stream is blocked too, whenever they come faster than the writer takes them.)
TEST(console_writer, full_queue_drops_and_counts_lines_without_waiting) {
  test_pipe p;
  ASSERT_GE(::fcntl(p.write_end, F_SETPIPE_SZ, 4096), 4096);
  constexpr int total = 2000;
  logger::console_writer w(p.write_end, 2048);
  auto line = [](int i) {
    std::string s = "line " + std::to_string(i) + " ";
    s.append(40 - s.size(), '.');
    return s + "\n";
  };
  ASSERT_TRUE(returns_within(
      [&] {
        for (int i = 0; i < total; ++i) w.push(line(i));
      },
      std::chrono::seconds(20)));

  const std::regex notice_re(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d logger: (\d+) lines? dropped: .*)");
  std::string got;
  int next = 0, notices = 0;
  std::size_t parsed = 0;
  for (int round = 0; round < 200 && next < total; ++round) {
    got += p.read_available(std::chrono::milliseconds(50));
    std::size_t end;
    while ((end = got.find('\n', parsed)) != std::string::npos) {
      const std::string l = got.substr(parsed, end - parsed);
      parsed = end + 1;
      std::smatch m;
      if (std::regex_match(l, m, notice_re)) {
        EXPECT_EQ(l.substr(20), logger::dropped_text(std::stoull(m[1])));
        next += std::stoi(m[1]);
        ++notices;
      } else {
        ASSERT_EQ(l + "\n", line(next)) << "after " << notices << " notices";
        ++next;
      }
    }
  }
  EXPECT_EQ(next, total) << got;
  EXPECT_GT(notices, 0);

  // With room again, lines come through as before.
  w.push("after\n");
  w.flush();
  EXPECT_EQ(p.read_available(std::chrono::milliseconds(1000)), "after\n");
}

TEST(console_writer, write_now_comes_after_queued_lines_and_has_left_on_return) {
  test_pipe p;
  logger::console_writer w(p.write_end, 1 << 16);
  for (int i = 0; i < 100; ++i) w.push("queued " + std::to_string(i) + "\n");
  w.write_now("last\n");
  std::string expected;
  for (int i = 0; i < 100; ++i) expected += "queued " + std::to_string(i) + "\n";
  EXPECT_EQ(p.read_available(), expected + "last\n");
}

TEST(console_writer, dropped_text_counts_lines) {
  EXPECT_EQ(logger::dropped_text(1), "logger: 1 line dropped: standard error did not keep up");
  EXPECT_EQ(logger::dropped_text(12345), "logger: 12345 lines dropped: standard error did not keep up");
}

// A stream whose reader has gone ends the process as SIGPIPE's default action does, although the thread that
// queued the line blocks the signal, as the event loops do.
TEST(console_writer, closed_stream_ends_the_process_by_sigpipe) {
  const pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int p[2];
    if (::pipe(p) != 0) _exit(10);
    ::close(p[0]);
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    logger::console_writer w(p[1], 4096);
    w.push("nobody reads this\n");
    w.flush();
    _exit(11);  // still alive: the write failed quietly
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  ASSERT_TRUE(WIFSIGNALED(status)) << "exit status " << WEXITSTATUS(status);
  EXPECT_EQ(WTERMSIG(status), SIGPIPE);
}

}  // namespace
