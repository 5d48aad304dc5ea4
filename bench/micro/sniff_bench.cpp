// Micro-benchmark: http::detect_content_type on the default 12-byte body and on 512 random bytes
// (the most it ever examines), in nanoseconds per call.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <random>
#include <string>
#include <string_view>

#include "http/sniff.hpp"

namespace {

void bm_sniff_hello(benchmark::State& state) {
  std::string data = "Hello,World!";
  for (auto _ : state) {
    benchmark::DoNotOptimize(data.data());
    benchmark::DoNotOptimize(http::detect_content_type(data));
  }
}
BENCHMARK(bm_sniff_hello);

void bm_sniff_random_512(benchmark::State& state) {
  // A fixed seed: every run judges the same bytes.
  std::mt19937 gen(20261220);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string data(http::sniff_length, '\0');
  for (char& c : data) c = static_cast<char>(byte(gen));
  for (auto _ : state) {
    benchmark::DoNotOptimize(data.data());
    benchmark::DoNotOptimize(http::detect_content_type(data));
  }
}
BENCHMARK(bm_sniff_random_512);

}  // namespace
