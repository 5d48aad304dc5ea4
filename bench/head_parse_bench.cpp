// Micro-benchmark: reading one typical request head (about 150 bytes, a GET as load generators send
// it) with http::head_parser, in nanoseconds per head.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string_view>

#include "http/head_parser.hpp"

namespace {

constexpr std::string_view typical_head =
    "GET /hello HTTP/1.1\r\n"
    "Host: 127.0.0.1:447\r\n"
    "User-Agent: loadgen/4.1 (bench)\r\n"
    "Accept: */*\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Connection: keep-alive\r\n"
    "\r\n";
static_assert(typical_head.size() == 150);

// The whole head arrives in one read, as it does on a kept-alive connection.
void bm_head_parse_whole(benchmark::State& state) {
  http::head_parser parser;
  for (auto _ : state) {
    parser.reset(false);
    std::size_t consumed = 0;
    auto result = parser.feed(typical_head, consumed, false);
    benchmark::DoNotOptimize(result);
    benchmark::DoNotOptimize(parser.req().host.data());
    if (result != http::head_parser::status::done || consumed != typical_head.size())
      state.SkipWithError("the head was not read whole");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * typical_head.size()));
}
BENCHMARK(bm_head_parse_whole);

// The same head split in two reads in the middle of a field line, so the partial line is kept.
void bm_head_parse_split(benchmark::State& state) {
  http::head_parser parser;
  const std::size_t cut = typical_head.size() / 2;
  for (auto _ : state) {
    parser.reset(false);
    std::size_t consumed = 0;
    auto first = parser.feed(typical_head.substr(0, cut), consumed, false);
    auto second = parser.feed(typical_head.substr(cut), consumed, false);
    benchmark::DoNotOptimize(first);
    benchmark::DoNotOptimize(second);
    if (second != http::head_parser::status::done) state.SkipWithError("the head was not read whole");
  }
}
BENCHMARK(bm_head_parse_split);

}  // namespace
