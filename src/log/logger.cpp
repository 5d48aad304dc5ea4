// The console: the standard logger (local date and time before each line, on standard error) and plain lines
// on standard output, and the writer thread that takes the logger's lines off the event loops once serving
// starts.
#include "log/logger.hpp"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <limits>
#include <mutex>

namespace logger {

namespace {

// Lines up to this size are assembled on the stack; longer ones take one heap string.
constexpr std::size_t stack_line = 512;

// What may wait for standard error once the writer runs: about 5,000 lines of the longest warning, some 10 ms
// of them at the highest rate the server can produce them.
constexpr std::size_t console_queue_bytes = 1 << 20;

// The event loops block SIGPIPE (a peer that vanished must not end the process). A console stream
// whose reader is gone must still end it by the default action, so a broken pipe here lets the
// pending signal through.
void unblock_broken_pipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// Loops over short writes and EINTR, so the line goes out whole; a stream that another process made
// non-blocking is waited for as a blocking one would be; any other error drops the rest silently.
void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      (void)::poll(&p, 1, -1);
      continue;
    }
    if (n < 0 && errno == EPIPE) unblock_broken_pipe();
    if (n <= 0) return;
    data += n;
    size -= static_cast<std::size_t>(n);
  }
}

char* put_two(char* p, int v) {
  *p++ = static_cast<char>('0' + v / 10 % 10);
  *p++ = static_cast<char>('0' + v % 10);
  return p;
}

// At least four digits, zero-padded, so every year of the common era reads as YYYY.
char* put_year(char* p, long year) {
  if (year < 0) {
    *p++ = '-';
    year = -year;
  }
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + year % 10);
    year /= 10;
  } while (year > 0);
  for (int i = n; i < 4; ++i) *p++ = '0';
  while (n > 0) *p++ = digits[--n];
  return p;
}

std::size_t line_size(std::size_t prefix, std::string_view message) {
  const bool has_newline = !message.empty() && message.back() == '\n';
  return prefix + message.size() + (has_newline ? 0 : 1);
}

// Copies prefix and message into `out` (which holds line_size bytes) and ends it with the newline rule.
void assemble(char* out, std::string_view prefix, std::string_view message) {
  std::memcpy(out, prefix.data(), prefix.size());
  if (!message.empty()) std::memcpy(out + prefix.size(), message.data(), message.size());
  if (message.empty() || message.back() != '\n') out[prefix.size() + message.size()] = '\n';
}

// One process-wide lock, so lines from all threads come out one at a time and each in one write.
std::mutex& log_mutex() {
  static std::mutex m;
  return m;
}

// The prefix of a line logged now. Each thread formats it once a second: the local-time conversion takes a
// process-wide lock inside the C library, which the loops would otherwise contend for on every warning.
std::size_t prefix_now(std::span<char, max_log_prefix> out) {
  thread_local std::time_t second = std::numeric_limits<std::time_t>::min();
  thread_local char text[max_log_prefix];
  thread_local std::size_t size = 0;
  const std::time_t now = std::time(nullptr);
  if (now != second) {
    size = format_log_prefix(text, now);
    second = now;
  }
  std::memcpy(out.data(), text, size);
  return size;
}

// Assembles the logger line for `message`, stamped now, and hands it to `out`.
template <class F>
void with_line(std::string_view message, F out) {
  char prefix[max_log_prefix];
  const std::size_t n = prefix_now(prefix);
  const std::size_t size = line_size(n, message);
  if (size <= stack_line) {
    char line[stack_line];
    assemble(line, {prefix, n}, message);
    out(std::string_view(line, size));
    return;
  }
  std::string line(size, '\0');
  assemble(line.data(), {prefix, n}, message);
  out(std::string_view(line));
}

void write_direct(std::string_view line) {
  std::lock_guard lock(log_mutex());
  write_all(STDERR_FILENO, line.data(), line.size());
}

// Null until the console writer starts; never destroyed afterwards, so a line queued while the process ends
// never meets a freed queue.
std::atomic<console_writer*> active_writer{nullptr};

}  // namespace

std::string dropped_text(std::uint64_t count) {
  return "logger: " + std::to_string(count) + (count == 1 ? " line" : " lines") +
         " dropped: standard error did not keep up";
}

console_writer::queue_lock::queue_lock() {
  pthread_mutexattr_t attr;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_ADAPTIVE_NP);
  pthread_mutex_init(&m_, &attr);
  pthread_mutexattr_destroy(&attr);
}

console_writer::queue_lock::~queue_lock() { pthread_mutex_destroy(&m_); }

console_writer::console_writer(int fd, std::size_t capacity) : fd_(fd), capacity_(capacity) {
  queue_.reserve(capacity_);
  thread_ = std::thread([this] { run(); });
}

console_writer::~console_writer() {
  {
    std::lock_guard lock(queue_mu_);
    stop_ = true;
  }
  signal_.store(true);
  signal_.notify_one();
  thread_.join();
}

void console_writer::push(std::string_view line) {
  bool wake = false;
  {
    std::lock_guard lock(queue_mu_);
    if (queue_.size() + line.size() > capacity_) {
      ++dropped_;
    } else {
      queue_.append(line);
    }
    wake = sleeping_;
    sleeping_ = false;
  }
  // Only a writer that found the queue empty waits to be told; a busy one comes back by itself.
  if (wake) {
    signal_.store(true);
    signal_.notify_one();
  }
}

void console_writer::take(std::string& batch) {
  std::uint64_t dropped;
  {
    std::lock_guard lock(queue_mu_);
    batch.swap(queue_);  // the emptied batch's buffer becomes the queue: no allocation once both have grown
    queue_.clear();
    dropped = dropped_;
    dropped_ = 0;
  }
  if (dropped == 0) return;
  // Every queued line came before the first dropped one, and every later line comes after this notice.
  std::string notice;
  format_log_line(notice, dropped_text(dropped), std::time(nullptr));
  batch += notice;
}

bool console_writer::queue_empty() {
  std::lock_guard lock(queue_mu_);
  return queue_.empty() && dropped_ == 0;
}

void console_writer::begin_write(std::unique_lock<std::mutex>& lock) {
  idle_.wait(lock, [this] { return !writing_; });
  writing_ = true;
}

void console_writer::end_write() {
  {
    std::lock_guard lock(write_mu_);
    writing_ = false;
  }
  idle_.notify_all();
}

void console_writer::run() {
  // Threads inherit the mask of the thread that made them, and the event loops block SIGPIPE.
  unblock_broken_pipe();
  // While lines keep coming, the writer takes them once per pause rather than once per line: a flood of lines
  // costs a write every millisecond or so and no wake-ups from the loops.
  constexpr auto pause = std::chrono::milliseconds(1);
  constexpr std::size_t small_batch = 64 * 1024;
  std::string batch;
  batch.reserve(capacity_);
  for (;;) {
    {
      std::unique_lock lock(queue_mu_);
      if (queue_.empty() && dropped_ == 0) {
        if (stop_) return;
        sleeping_ = true;
        lock.unlock();
        signal_.wait(false);
        signal_.store(false);
        continue;
      }
    }
    {
      std::unique_lock lock(write_mu_);
      begin_write(lock);
    }
    take(batch);
    write_all(fd_, batch.data(), batch.size());
    const bool was_small = batch.size() < small_batch;
    batch.clear();
    end_write();
    if (was_small) std::this_thread::sleep_for(pause);
  }
}

void console_writer::write_now(std::string_view line) {
  {
    std::unique_lock lock(write_mu_);
    begin_write(lock);
  }
  std::string batch;
  take(batch);
  if (!batch.empty()) write_all(fd_, batch.data(), batch.size());
  write_all(fd_, line.data(), line.size());
  end_write();
}

void console_writer::flush() {
  std::unique_lock lock(write_mu_);
  idle_.wait(lock, [this] { return !writing_ && queue_empty(); });
}

void start_console_writer() {
  static std::once_flag once;
  std::call_once(once, [] {
    active_writer.store(new console_writer(STDERR_FILENO, console_queue_bytes), std::memory_order_release);
  });
}

std::size_t format_log_prefix(std::span<char, max_log_prefix> out, std::time_t now) {
  std::tm t{};
  if (::localtime_r(&now, &t) == nullptr) t = std::tm{};
  char* p = put_year(out.data(), t.tm_year + 1900L);
  *p++ = '/';
  p = put_two(p, t.tm_mon + 1);
  *p++ = '/';
  p = put_two(p, t.tm_mday);
  *p++ = ' ';
  p = put_two(p, t.tm_hour);
  *p++ = ':';
  p = put_two(p, t.tm_min);
  *p++ = ':';
  p = put_two(p, t.tm_sec);
  *p++ = ' ';
  return static_cast<std::size_t>(p - out.data());
}

void format_log_line(std::string& out, std::string_view message, std::time_t now) {
  char prefix[max_log_prefix];
  const std::size_t n = format_log_prefix(prefix, now);
  out.resize(line_size(n, message));
  assemble(out.data(), {prefix, n}, message);
}

namespace {

// Hands the line for `message` to the writer (queued, or with `now` written at once), or writes it directly
// while the writer has not started.
void log_through(std::string_view message, bool now) {
  with_line(message, [now](std::string_view line) {
    console_writer* w = active_writer.load(std::memory_order_acquire);
    if (w == nullptr) {
      write_direct(line);
    } else if (now) {
      w->write_now(line);
    } else {
      w->push(line);
    }
  });
}

}  // namespace

void log_line(std::string_view message) { log_through(message, false); }

void log_line_now(std::string_view message) { log_through(message, true); }

void write_stderr(std::string_view text) { write_direct(text); }

void print_line(std::string_view text) {
  const std::size_t size = text.size() + 1;
  if (size <= stack_line) {
    char line[stack_line];
    if (!text.empty()) std::memcpy(line, text.data(), text.size());
    line[text.size()] = '\n';
    write_all(STDOUT_FILENO, line, size);
    return;
  }
  std::string line(text);
  line += '\n';
  write_all(STDOUT_FILENO, line.data(), size);
}

}  // namespace logger
