// accept_backoff: the delay after temporary accept failures (the process or the system out of
// descriptors, a connection timed out or reset before it was taken), shared by every loop that
// accepts from one listener. The loops log and wait as a single loop would: the first failure after
// a success waits 5 ms and logs "5ms", each failure that follows doubles the delay up to 1 s, and a
// successful accept, on any loop, resets it.
//
// The loops' outcomes are put in one order, the order the kernel met them in whenever that can be
// told. A success raises a flag ("a success since the last decision"); a failure's decision takes it
// down in the same atomic step in which it reads it, so a raised flag starts the decision afresh at
// 5 ms and a lowered one lets it grow the delay. Before deciding, a failure waits for every accept the
// other loops had begun and not finished to record its outcome: a loop that took the last descriptor
// made its accept before the one that failed for want of it, even when it records its success after
// the failure has come back, so the success counts before the failure, however long it took to say
// so. An accept that the wait does not find begun comes after the decision. A failure that finds a delay
// running, with no success since it was decided, waits out the rest of it and logs nothing: that is
// the wait a single loop would have spent asleep. A loop sleeping out a delay when another succeeds
// sleeps to its end, tries again, and if it fails starts the sequence afresh at "5ms".
//
// Thread rules: loop i calls accepting(i), accepted(i), ended(i) and failed(i, ...) on its own thread;
// delay_left() any thread. Every accept begun with accepting(i) is closed by exactly one of the other
// three, without waiting in between. On the accept path, accepting(i) and accepted(i) write only loop
// i's own line, and accepted(i) and delay_left() read a flag that is written once per shortage.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace http {

class accept_backoff {
 public:
  using clock = std::chrono::steady_clock;
  // Takes each line the back-off logs; called with the back-off's lock held, so lines leave in the
  // order of the decisions.
  using line_sink = void (*)(std::string_view);
  using clock_source = clock::time_point (*)();

  static constexpr std::chrono::milliseconds first_delay{5};
  static constexpr std::chrono::milliseconds max_delay{1000};

  // `loops`: how many loops accept. `log`: where the lines go (the logger's standard error by
  // default); `now`: the time (the steady clock by default), read under the lock for a decision.
  explicit accept_backoff(std::size_t loops, line_sink log = nullptr, clock_source now = nullptr);

  // Before an accept: what is left of the running delay; zero when none runs or a success has ended it.
  std::chrono::milliseconds delay_left();

  // Loop `i` is about to call accept4.
  void accepting(std::size_t i) {
    attempts_[i].begun.store(attempts_[i].begun.load(std::memory_order_relaxed) + 1,
                             std::memory_order_seq_cst);
  }
  // Its accept succeeded.
  void accepted(std::size_t i) {
    if (!accepted_since_.load(std::memory_order_acquire))
      accepted_since_.store(true, std::memory_order_release);
    ended(i);
  }
  // Its accept neither succeeded nor failed for the back-off: nothing to take, interrupted, or a
  // failure that ends accepting.
  void ended(std::size_t i) {
    attempts_[i].ended.store(attempts_[i].begun.load(std::memory_order_relaxed), std::memory_order_release);
  }
  // Its accept failed for a while: how long the loop waits before it tries again. When it starts a
  // delay, logs "http: Accept error: <what>; retrying in <delay>" (`what` the error, as
  // "accept tcp [::]:447: accept4: too many open files").
  std::chrono::milliseconds failed(std::size_t i, std::string_view what);

  // "5ms", "10ms", ... "640ms", "1s": a delay as the log line writes it.
  static std::string delay_text(std::chrono::milliseconds d);

 private:
  // A loop's accepts: begun, and closed by accepted(), ended() or failed(). Written by that loop alone,
  // read by the others only when they fail.
  struct alignas(64) attempt_count {
    std::atomic<std::uint64_t> begun{0};
    std::atomic<std::uint64_t> ended{0};
  };

  std::size_t loops_;
  std::unique_ptr<attempt_count[]> attempts_;
  line_sink log_;
  clock_source now_;
  std::mutex mu_;
  std::chrono::milliseconds delay_{0};  // the last decided delay
  clock::time_point paused_until_{};    // its end
  // Up from the start, so that the first failure logs "5ms". Read on every accept of every loop, written
  // once per shortage: a line of its own.
  alignas(64) std::atomic<bool> accepted_since_{true};
};

}  // namespace http
