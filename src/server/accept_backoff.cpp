#include "server/accept_backoff.hpp"

#include <algorithm>
#include <string>
#include <thread>

#include "log/logger.hpp"

namespace http {

accept_backoff::accept_backoff(std::size_t loops, line_sink log, clock_source now)
    : loops_(loops),
      attempts_(std::make_unique<attempt_count[]>(loops)),
      log_(log ? log : logger::log_line),
      now_(now ? now : clock::now) {}

std::string accept_backoff::delay_text(std::chrono::milliseconds d) {
  return d >= std::chrono::seconds(1) ? "1s" : std::to_string(d.count()) + "ms";
}

std::chrono::milliseconds accept_backoff::delay_left() {
  if (accepted_since_.load(std::memory_order_acquire)) return {};
  std::lock_guard<std::mutex> lock(mu_);
  const clock::time_point now = now_();
  if (now >= paused_until_) return {};
  return std::chrono::ceil<std::chrono::milliseconds>(paused_until_ - now);
}

std::chrono::milliseconds accept_backoff::failed(std::size_t i, std::string_view what) {
  ended(i);
  // The accepts under way on the other loops finish within a system call and say how; no loop waits
  // for another while its own accept is open, so two failing loops never wait for each other.
  for (std::size_t j = 0; j < loops_; ++j) {
    if (j == i) continue;
    const std::uint64_t begun = attempts_[j].begun.load(std::memory_order_seq_cst);
    while (attempts_[j].ended.load(std::memory_order_acquire) < begun) std::this_thread::yield();
  }
  std::lock_guard<std::mutex> lock(mu_);
  const clock::time_point now = now_();
  // The decision's place in the order of outcomes: every success recorded before this exchange
  // comes before this failure, every later one after it.
  const bool fresh = accepted_since_.exchange(false, std::memory_order_acq_rel);
  if (!fresh && now < paused_until_) return std::chrono::ceil<std::chrono::milliseconds>(paused_until_ - now);
  delay_ = fresh ? first_delay : std::min(delay_ * 2, max_delay);
  paused_until_ = now + delay_;
  std::string line = "http: Accept error: ";
  line += what;
  line += "; retrying in ";
  line += delay_text(delay_);
  log_(line);
  return delay_;
}

}  // namespace http
