// What the loops' share rule costs an accept as the loops grow in number: past a small load, a loop
// that accepts first sums every loop's live-task count (loop_share::mean_load), and each count is a
// cache line its own loop writes whenever a connection opens or ends. Here one writer thread per
// other loop changes its own count every `period` nanoseconds (a loop taking 40,000 new connections
// a second changes its count every 12.5 us), while the benchmark sums them all once per period, as
// an accept does, so that every count it reads has changed since the last sum; each sum is timed
// alone (the clock's own cost is in the one-loop figure).
//
//   build/bench/share_rule_bench
//
// The figure per sum, against the loop count, is what the rule adds to each accept.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

struct alignas(64) count {
  std::atomic<int> live{0};
};

// Changes `c` about every `period`, until `stop`.
void churn(count& c, std::chrono::nanoseconds period, const std::atomic<bool>& stop) {
  auto next = std::chrono::steady_clock::now();
  while (!stop.load(std::memory_order_relaxed)) {
    c.live.fetch_add(1, std::memory_order_relaxed);
    c.live.fetch_sub(1, std::memory_order_relaxed);
    next += period;
    while (std::chrono::steady_clock::now() < next) {
    }
  }
}

[[gnu::noinline]] long sum(const std::unique_ptr<count[]>& counts, int n) {
  long total = 0;
  for (int i = 0; i < n; ++i) total += counts[i].live.load(std::memory_order_relaxed);
  return total;
}

void BM_sum(benchmark::State& state) {
  const int loops = static_cast<int>(state.range(0));
  const auto period = std::chrono::nanoseconds(state.range(1));
  std::unique_ptr<count[]> counts(new count[loops]);
  std::atomic<bool> stop{false};
  std::vector<std::thread> writers;
  // The accepting loop's own count is written by the benchmark's thread itself: loops - 1 writers.
  for (int i = 1; i < loops; ++i) writers.emplace_back(churn, std::ref(counts[i]), period, std::cref(stop));
  auto next = std::chrono::steady_clock::now();
  for (auto _ : state) {
    next += period;
    while (std::chrono::steady_clock::now() < next) {
    }
    counts[0].live.fetch_add(1, std::memory_order_relaxed);
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(sum(counts, loops));
    const auto end = std::chrono::steady_clock::now();
    counts[0].live.fetch_sub(1, std::memory_order_relaxed);
    state.SetIterationTime(std::chrono::duration<double>(end - start).count());
  }
  stop = true;
  for (auto& t : writers) t.join();
}

// Loop counts up to the cores of a small machine (each writer needs a core of its own to mean
// anything), each with a change every 12.5 us and every 1 us.
BENCHMARK(BM_sum)
    ->ArgsProduct({{1, 2, 4, 8, 14}, {12500, 1000}})
    ->ArgNames({"loops", "period_ns"})
    ->Iterations(20000)
    ->UseManualTime();

}  // namespace
