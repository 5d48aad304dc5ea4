// Filling a block from the kernel's secure random source: getrandom(2) first, "/dev/urandom" as the fallback,
// and a one-time warning when the very first read blocks for long (an entropy pool that is not ready yet).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <string_view>

#include "io/status.hpp"

namespace payload {

// Largest single getrandom request: 2^25 - 1 bytes, the most the kernel hands out in one call.
inline constexpr std::size_t max_getrandom_request = 33554431;

// The warning, written whole to standard error without the logger's date prefix.
inline constexpr std::string_view blocked_warning =
    "getrandom: blocked for 60 seconds waiting to read random data from the kernel\n";

// The system calls the fill makes, replaceable so tests can force every failure. Each returns what the
// kernel itself returns, without the C library's errno: a count or a descriptor, or the errno value negated
// (-EINTR). Each makes one attempt: the fill retries open and read on EINTR itself, while any getrandom
// error or short count sends the block to the device.
struct random_ops {
  std::function<long(std::span<std::byte>)> getrandom;     // flags 0: waits for a ready pool
  std::function<long(const char* path)> open_read_only;    // the descriptor
  std::function<long(int fd, std::span<std::byte>)> read;  // the byte count, 0 at EOF
  std::function<void(int fd)> close;                       // may be empty: never closed
  std::function<void(std::string_view)> write_stderr;      // one whole write, errors ignored
  std::chrono::steady_clock::duration warn_after = std::chrono::seconds(60);
};

// The real system calls and the 60-second delay.
random_ops system_random_ops();

// A random source with the state the fill keeps between calls: whether getrandom exists, the open device,
// and whether the first read (the one watched by the warning timer) has happened.
// Thread-safe: concurrent fills are serialised.
class random_source {
 public:
  explicit random_source(random_ops ops);
  ~random_source();  // closes the device through ops.close, if this source opened it
  random_source(const random_source&) = delete;
  random_source& operator=(const random_source&) = delete;

  // Fills every byte of `block` with random bytes. An empty block makes no system call. A failure's text
  // is "<step>: <system text>" ("read /dev/urandom: input/output error"), or "<step>: unexpected end of
  // file" (code 0) when the device ended before the block was full.
  io::status fill(std::span<std::byte> block);

 private:
  bool fill_by_getrandom(std::span<std::byte> block);
  io::status fill_from_device(std::span<std::byte> block);
  long first_read_watched(const std::function<long()>& call);

  random_ops ops_;
  std::mutex mutex_;
  bool getrandom_missing_ = false;
  bool first_read_done_ = false;
  int device_fd_ = -1;
};

// Fills `block` from the process-wide source, whose device stays open for the life of the process.
io::status fill_random(std::span<std::byte> block);

}  // namespace payload
