// The share rule of loops that accept from one listener. Left alone, the kernel hands a burst of
// new connections to the loop that is already awake, so one loop can end up serving nearly all of
// them while the others idle. Each loop here asks before it accepts whether it holds clearly more
// than its share of the live tasks; if so it steps out of accepting until the others catch up, and
// whichever loop accepts next notices that and calls it back. While the loads are even nothing is
// exchanged between the loops beyond reading their counts: no connection is ever handed over.
//
// Thread rules: loop i calls should_pause(i), resumable(i) and accepted(i) on its own thread.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <vector>

namespace io {

class event_loop;

class loop_share {
 public:
  // How far a loop may run ahead of the mean before it steps out: an eighth of the mean, but at
  // least this many tasks, so that small loads do not make loops step out and in all the time.
  static constexpr int min_slack = 8;

  // The loops must outlive this object.
  explicit loop_share(const std::vector<event_loop*>& loops);

  // True when loop `i` holds more than its share and has been marked as stepped out: it must stop
  // accepting until resumable(i). Never true for the last loop still accepting. When it is true,
  // another accepting loop has been woken to look at the listener in its place.
  bool should_pause(std::size_t i);

  // Whether stepped-out loop `i` has been called back (or is no longer above its share).
  bool resumable(std::size_t i);

  // After loop `i` accepted: calls back every stepped-out loop that the others have caught up with.
  // Costs one read of a shared counter while no loop is stepped out.
  void accepted(std::size_t i) {
    if (accepting_.load(std::memory_order_relaxed) != static_cast<int>(count_)) call_back(i);
  }

  // The slack above the mean for a given mean load.
  static int slack(int mean) { return mean / 8 > min_slack ? mean / 8 : min_slack; }

 private:
  struct alignas(64) slot {
    event_loop* loop = nullptr;
    std::atomic<bool> paused{false};
  };

  int mean_load() const;
  bool caught_up(std::size_t i, int mean) const;
  void call_back(std::size_t from);
  bool resume(std::size_t i);

  std::size_t count_;
  std::unique_ptr<slot[]> slots_;
  std::atomic<int> accepting_;  // loops not stepped out
};

}  // namespace io
