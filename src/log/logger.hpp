// The console: logger lines on standard error (the local date and time, then the message), plain lines on
// standard output, and the few messages for standard error that are not logger lines. Every line is written
// whole, so lines from different threads never interleave.
//
// Until serving starts, each logger line leaves in a write(2) of its own from the thread that logs it. Once
// the console writer runs, log_line() only hands the line to a bounded queue, and one writer thread writes
// what has gathered in batches, in order: an event loop never waits on standard error. When the queue is
// full, further lines are counted and dropped, and as soon as there is room again one line says how many were
// dropped.
#pragma once

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <ctime>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>

namespace logger {

// Longest prefix format_log_prefix can produce (a year of up to 11 characters); the usual one is 20 bytes.
inline constexpr std::size_t max_log_prefix = 32;

// Writes "YYYY/MM/DD HH:MM:SS " for `now` in the local zone (as set by TZ and tzset) and returns its length.
std::size_t format_log_prefix(std::span<char, max_log_prefix> out, std::time_t now);

// Replaces `out` with the whole logger line for `message` at time `now`: prefix, message, and "\n" unless the
// message already ends in one.
void format_log_line(std::string& out, std::string_view message, std::time_t now);

// The message of the line that follows dropped lines.
std::string dropped_text(std::uint64_t count);

// A bounded queue of whole lines for one descriptor and the thread that writes them. The thread lets SIGPIPE
// through, so a stream whose reader has gone ends the process by the signal's default action even when every
// thread that queues lines blocks it. Thread-safe.
class console_writer {
 public:
  // Starts the writer thread for `fd`; at most `capacity` bytes wait in the queue.
  console_writer(int fd, std::size_t capacity);
  // Writes what is queued, then ends the thread.
  ~console_writer();
  console_writer(const console_writer&) = delete;
  console_writer& operator=(const console_writer&) = delete;

  // Queues `line` (a whole line, newline included) and returns at once; never waits for the stream. A line
  // that does not fit in the queue is dropped and counted.
  void push(std::string_view line);
  // Writes everything queued so far and then `line`, in a write of its own; waits for the stream.
  void write_now(std::string_view line);
  // Waits until everything queued before the call has been written.
  void flush();

 private:
  // The queue's lock: taken by every push on the loops' request path, and held only to copy a line in or to
  // swap the queue out, so a waiter spins briefly before it sleeps.
  class queue_lock {
   public:
    queue_lock();
    ~queue_lock();
    void lock() { pthread_mutex_lock(&m_); }
    void unlock() { pthread_mutex_unlock(&m_); }

   private:
    pthread_mutex_t m_;
  };

  void run();
  // Moves the queue, and the line about dropped lines when there is one, into `batch`.
  void take(std::string& batch);
  // Waits until no batch is being written, then marks one as being written. Requires write_mu_.
  void begin_write(std::unique_lock<std::mutex>& lock);
  void end_write();
  bool queue_empty();

  const int fd_;
  const std::size_t capacity_;

  queue_lock queue_mu_;
  std::string queue_;          // whole lines, at most capacity_ bytes
  std::uint64_t dropped_ = 0;  // lines dropped since the queue was last taken
  bool sleeping_ = false;      // the writer waits for a push to signal it
  bool stop_ = false;
  std::atomic<bool> signal_{false};

  std::mutex write_mu_;
  std::condition_variable idle_;  // a write has ended
  bool writing_ = false;          // a batch is being written (by the thread or by write_now)

  std::thread thread_;
};

// From now on log_line() queues its lines for one writer thread on fd 2. Called once serving starts; later
// calls change nothing.
void start_console_writer();

// Writes the logger line for `message`, stamped now, to fd 2: in one write, under a process-wide lock, before
// start_console_writer(); through the writer's queue afterwards. Write errors are ignored; a closed pipe ends
// the process by the default SIGPIPE action. Thread-safe.
void log_line(std::string_view message);

// As log_line(), but the line has left in a write of its own when the call returns, after every line queued
// before it: for the last line before the process exits.
void log_line_now(std::string_view message);

// Writes `text` and "\n" to fd 1 in one write, unbuffered; errors are ignored. Thread-safe.
void print_line(std::string_view text);

// Writes `text` to fd 2 as it is, whole and at once, without the date and time: for the few messages
// that are not logger lines (the random source's warning, a programming error just before an abort).
// Errors are ignored. Thread-safe.
void write_stderr(std::string_view text);

}  // namespace logger
