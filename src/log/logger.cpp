// The console: the standard logger (local date and time before each line, on standard error) and plain lines on
// standard output. Every line leaves in a single write(2), so lines from different threads never interleave.
#include "log/logger.hpp"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

namespace logger {

namespace {

// Lines up to this size are assembled on the stack; longer ones take one heap string.
constexpr std::size_t stack_line = 512;

// The event loops block SIGPIPE (a peer that vanished must not end the process). A console stream
// whose reader is gone must still end it by the default action, so a broken pipe here lets the
// pending signal through.
void deliver_broken_pipe() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

// Loops over short writes and EINTR, so the line goes out whole; any other error drops the rest silently.
void write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) deliver_broken_pipe();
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

}  // namespace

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

void log_line(std::string_view message) {
  std::lock_guard lock(log_mutex());
  char prefix[max_log_prefix];
  const std::size_t n = format_log_prefix(prefix, std::time(nullptr));
  const std::size_t size = line_size(n, message);
  if (size <= stack_line) {
    char line[stack_line];
    assemble(line, {prefix, n}, message);
    write_all(STDERR_FILENO, line, size);
    return;
  }
  std::string line(size, '\0');
  assemble(line.data(), {prefix, n}, message);
  write_all(STDERR_FILENO, line.data(), size);
}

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
