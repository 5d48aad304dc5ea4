// The console lines: the logger's exact date-time prefix in a fixed zone, its newline rule, one write per line
// under concurrency, and standard-output lines.
#include "log/logger.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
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
    if (old_) ::setenv("TZ", old_->c_str(), 1);
    else ::unsetenv("TZ");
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

TEST(Logger, PrefixInLocalZone) {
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

TEST(Logger, NewlineIsAddedOnlyWhenMissing) {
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

TEST(Logger, LogLineWritesPrefixedLineToStderr) {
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
TEST(Logger, EachLineIsOneWrite) {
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

TEST(Logger, PrintLineAddsNewline) {
  const std::string long_text(10000, 'z');
  captured_fd out(STDOUT_FILENO);
  logger::print_line("Server started!");
  logger::print_line("");
  logger::print_line(long_text);
  EXPECT_EQ(out.take(), "Server started!\n\n" + long_text + "\n");
}

}  // namespace
