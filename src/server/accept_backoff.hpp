// accept_backoff: the delay after temporary accept failures (the process or the system out of
// descriptors, a connection timed out or reset before it was taken), shared by every loop that
// accepts from one listener. The loops log and wait as a single loop would: the first failure after
// a success waits 5 ms and logs "5ms", each failure that follows doubles the delay up to 1 s, and a
// successful accept, on any loop, resets it.
//
// The loops' outcomes are put in one order. A success is recorded by raising a flag ("a success
// since the last failure's decision"); a failure's decision takes the flag down in the same atomic
// step in which it reads it. A success that lands before that step resets the delay the decision
// starts from, one that lands after it resets the delay for the next decision, whichever loop made
// it and however long before its accept began: no success is lost between two decisions, and no
// decision grows the delay across one. A failure that finds a delay running, with no success since
// it was decided, waits out the rest of it and logs nothing: that is the wait a single loop would
// have spent asleep. A loop sleeping out a delay when another succeeds sleeps to its end, tries
// again, and if it fails starts the sequence afresh at "5ms".
//
// Thread rules: any thread. accepted() costs one read of a flag once it is up; delay_left() the same
// while no failure is waiting for a success.
#pragma once

#include <atomic>
#include <chrono>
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

  // `log`: where the lines go (the logger's standard error by default); `now`: the time (the
  // steady clock by default), read under the lock for a failure's decision.
  explicit accept_backoff(line_sink log = nullptr, clock_source now = nullptr);

  // Before an accept: what is left of the running delay; zero when none runs or a success has ended it.
  std::chrono::milliseconds delay_left();

  // After a successful accept on any loop.
  void accepted() {
    if (!accepted_since_.load(std::memory_order_acquire))
      accepted_since_.store(true, std::memory_order_release);
  }

  // After a temporary failure: how long the failing loop waits before it tries again. When it
  // starts a delay, logs "http: Accept error: <what>; retrying in <delay>" (`what` the error, as
  // "accept tcp [::]:447: accept4: too many open files").
  std::chrono::milliseconds failed(std::string_view what);

  // "5ms", "10ms", ... "640ms", "1s": a delay as the log line writes it.
  static std::string delay_text(std::chrono::milliseconds d);

 private:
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
