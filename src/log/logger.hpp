// The console: the standard logger (local date and time before each line, on standard error) and plain lines on
// standard output. Every line leaves in a single write(2), so lines from different threads never interleave.
#pragma once

#include <cstddef>
#include <ctime>
#include <span>
#include <string>
#include <string_view>

namespace logger {

// Longest prefix format_log_prefix can produce (a year of up to 11 characters); the usual one is 20 bytes.
inline constexpr std::size_t max_log_prefix = 32;

// Writes "YYYY/MM/DD HH:MM:SS " for `now` in the local zone (as set by TZ and tzset) and returns its length.
std::size_t format_log_prefix(std::span<char, max_log_prefix> out, std::time_t now);

// Replaces `out` with the whole logger line for `message` at time `now`: prefix, message, and "\n" unless the
// message already ends in one.
void format_log_line(std::string& out, std::string_view message, std::time_t now);

// Writes the logger line for `message`, stamped now, to fd 2 in one write under a process-wide lock.
// Write errors are ignored; a closed pipe ends the process by the default SIGPIPE action. Thread-safe.
void log_line(std::string_view message);

// Writes `text` and "\n" to fd 1 in one write, unbuffered; errors are ignored. Thread-safe.
void print_line(std::string_view text);

}  // namespace logger
