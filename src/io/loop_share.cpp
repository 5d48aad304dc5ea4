// The share rule: a loop steps out of accepting when its live tasks exceed the mean of all loops by
// more than the slack, and is called back once the mean has come within half the slack of its load.
// The gap between the two thresholds keeps a loop near the line from stepping out and in on every
// connection. Every loop carries its accept task in its count, which shifts the mean and each load
// alike and so changes no comparison.
#include "io/loop_share.hpp"

#include "io/event_loop.hpp"

namespace io {

loop_share::loop_share(const std::vector<event_loop*>& loops)
    : count_(loops.size()), slots_(new slot[loops.size()]), accepting_(static_cast<int>(loops.size())) {
  for (std::size_t i = 0; i < count_; ++i) slots_[i].loop = loops[i];
}

int loop_share::mean_load() const {
  long total = 0;
  for (std::size_t i = 0; i < count_; ++i) total += slots_[i].loop->live_tasks();
  return static_cast<int>(total / static_cast<long>(count_));
}

bool loop_share::caught_up(std::size_t i, int mean) const {
  return slots_[i].loop->live_tasks() <= mean + slack(mean) / 2;
}

bool loop_share::should_pause(std::size_t i) {
  const int own = slots_[i].loop->live_tasks();
  // The slack is never below min_slack, so a load this small is within it whatever the others hold:
  // the common case reads no other loop's counter.
  if (own <= min_slack) return false;
  const int mean = mean_load();
  if (own <= mean + slack(mean)) return false;
  int accepting = accepting_.load(std::memory_order_relaxed);
  do {
    if (accepting <= 1) return false;
  } while (!accepting_.compare_exchange_weak(accepting, accepting - 1));
  slots_[i].paused.store(true);
  // Connections may be waiting that the kernel announced to this loop alone: the least loaded loop
  // still accepting looks at the listener in its place.
  std::size_t lightest = i;
  for (std::size_t j = 0; j < count_; ++j) {
    if (j == i || slots_[j].paused.load(std::memory_order_relaxed)) continue;
    if (lightest == i || slots_[j].loop->live_tasks() < slots_[lightest].loop->live_tasks()) lightest = j;
  }
  if (lightest != i) slots_[lightest].loop->wake();
  return true;
}

bool loop_share::resume(std::size_t i) {
  // Whoever clears the mark counts the loop back in, exactly once.
  if (!slots_[i].paused.exchange(false)) return false;
  accepting_.fetch_add(1);
  return true;
}

bool loop_share::resumable(std::size_t i) {
  if (!slots_[i].paused.load()) return true;
  // Its own connections may have ended while no other loop accepted anything.
  if (!caught_up(i, mean_load())) return false;
  (void)resume(i);
  return true;
}

void loop_share::call_back(std::size_t from) {
  const int mean = mean_load();
  for (std::size_t j = 0; j < count_; ++j) {
    if (j != from && slots_[j].paused.load(std::memory_order_relaxed) && caught_up(j, mean) && resume(j))
      slots_[j].loop->wake();
  }
}

}  // namespace io
