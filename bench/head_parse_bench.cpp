// Micro-benchmark: reading request heads with http::head_parser, in nanoseconds per head: one
// typical head (about 150 bytes, a GET as load generators send it) whole and split in two, and 16
// of them back to back in one buffer, as a pipelining client sends them in one write.
//
// The work of one unit is a function of its own that is never inlined, so that bench/instructions
// can count the instructions of one call under callgrind, a figure that noise does not move.
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <string_view>

#include "http/head_parser.hpp"

namespace {

using http::head_parser;

constexpr std::string_view typical_head =
    "GET /hello HTTP/1.1\r\n"
    "Host: 127.0.0.1:447\r\n"
    "User-Agent: loadgen/4.1 (bench)\r\n"
    "Accept: */*\r\n"
    "Accept-Encoding: gzip, deflate, br\r\n"
    "Connection: keep-alive\r\n"
    "\r\n";
static_assert(typical_head.size() == 150);

constexpr int pipeline_depth = 16;

// The whole head arrives in one read, as it does on a kept-alive connection.
[[gnu::noinline]] bool parse_whole(head_parser& parser, std::string_view head) {
  parser.reset(false);
  std::size_t consumed = 0;
  const auto result = parser.feed(head, consumed, false);
  benchmark::DoNotOptimize(parser.req().host.data());
  return result == head_parser::status::done && consumed == head.size();
}

// The same head in two reads cut in the middle of a field line, so the partial line is kept.
[[gnu::noinline]] bool parse_split(head_parser& parser, std::string_view head) {
  const std::size_t cut = head.size() / 2;
  parser.reset(false);
  std::size_t consumed = 0;
  const auto first = parser.feed(head.substr(0, cut), consumed, false);
  const auto second = parser.feed(head.substr(cut), consumed, false);
  benchmark::DoNotOptimize(parser.req().host.data());
  return first == head_parser::status::need_more && second == head_parser::status::done;
}

// Heads back to back in one buffer, each read from where the last one ended, as the connection
// loop reads a pipelined batch out of its read buffer. Returns the heads read.
[[gnu::noinline]] int parse_pipelined(head_parser& parser, std::string_view buffer) {
  int heads = 0;
  while (!buffer.empty()) {
    parser.reset(false);
    std::size_t consumed = 0;
    if (parser.feed(buffer, consumed, false) != head_parser::status::done) break;
    benchmark::DoNotOptimize(parser.req().method.data());
    buffer.remove_prefix(consumed);
    ++heads;
  }
  return heads;
}

void bm_head_parse_whole(benchmark::State& state) {
  head_parser parser;
  for (auto _ : state)
    if (!parse_whole(parser, typical_head)) state.SkipWithError("the head was not read whole");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * typical_head.size()));
}
BENCHMARK(bm_head_parse_whole);

void bm_head_parse_split(benchmark::State& state) {
  head_parser parser;
  for (auto _ : state)
    if (!parse_split(parser, typical_head)) state.SkipWithError("the head was not read whole");
}
BENCHMARK(bm_head_parse_split);

// 16 heads in one buffer; the time is per batch, items per second count heads.
void bm_head_parse_pipelined_16(benchmark::State& state) {
  std::string buffer;
  for (int i = 0; i < pipeline_depth; ++i) buffer += typical_head;
  head_parser parser;
  for (auto _ : state)
    if (parse_pipelined(parser, buffer) != pipeline_depth) state.SkipWithError("a head was not read");
  state.SetItemsProcessed(state.iterations() * pipeline_depth);
}
BENCHMARK(bm_head_parse_pipelined_16);

}  // namespace
