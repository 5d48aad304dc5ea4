// Micro-benchmark: reading request heads with http::head_parser, in nanoseconds per head: one
// typical head (about 150 bytes, a GET as load generators send it) whole and split in two, and 16
// of them back to back in one buffer, as a pipelining client sends them in one write. Then the
// three heads of the load runs, each read from a pipelined buffer of them as the connection reads
// its batch: the 40-byte head a load generator repeats; a head as a proxy forwards it (about 190
// bytes: a query, Host, User-Agent, Accept, X-Forwarded-For and X-Request-Id), each different from
// the one before; and the same with a 2,000-byte Cookie (about 2.3 KB).
//
// The three heads are read with the widest scans the processor has, as the server reads them, and
// again with the narrow scans every target has (the *_narrow functions and benchmarks).
//
// The work of one unit is a function of its own that is never inlined, so that bench/instructions
// can count the instructions of one call under callgrind, a figure that noise does not move:
//   bench/instructions build/bench/head_parse_bench repeated_head proxy_head long_head lone_head
//   bench/instructions build/bench/head_parse_bench repeated_head_narrow proxy_head_narrow long_head_narrow
#include <benchmark/benchmark.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "forwarded_head.hpp"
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

// What a load generator sends for "http://127.0.0.1:447/", the same on every request.
constexpr std::string_view repeated = "GET / HTTP/1.1\r\nHost: 127.0.0.1:447\r\n\r\n";

// A pipelined batch of the three heads, as one read of a connection holds it.
std::string batch_of(std::size_t cookie, bool differ) {
  std::string batch;
  for (int i = 0; i < pipeline_depth; ++i)
    batch += differ ? bench::forwarded_head(i, cookie) : std::string(repeated);
  return batch;
}

// One head read from the front of `rest`, which holds the heads that follow it too.
[[gnu::always_inline]] inline bool parse_next(head_parser& parser, std::string_view& rest) {
  parser.reset(false);
  std::size_t consumed = 0;
  if (parser.feed(rest, consumed, false) != head_parser::status::done) return false;
  benchmark::DoNotOptimize(parser.req().host.data());
  rest.remove_prefix(consumed);
  return true;
}
[[gnu::noinline]] bool repeated_head(head_parser& p, std::string_view& rest) { return parse_next(p, rest); }
[[gnu::noinline]] bool proxy_head(head_parser& p, std::string_view& rest) { return parse_next(p, rest); }
[[gnu::noinline]] bool long_head(head_parser& p, std::string_view& rest) { return parse_next(p, rest); }
[[gnu::noinline]] bool repeated_head_narrow(head_parser& p, std::string_view& rest) {
  return parse_next(p, rest);
}
[[gnu::noinline]] bool proxy_head_narrow(head_parser& p, std::string_view& rest) {
  return parse_next(p, rest);
}
[[gnu::noinline]] bool long_head_narrow(head_parser& p, std::string_view& rest) {
  return parse_next(p, rest);
}

void bm_head_parse_whole(benchmark::State& state) {
  head_parser parser;
  for (auto _ : state)
    if (!parse_whole(parser, typical_head)) state.SkipWithError("the head was not read whole");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * typical_head.size()));
}
BENCHMARK(bm_head_parse_whole);

// The 40-byte head alone in its read, as the first request of a connection arrives (and each one
// on a kept-alive connection that waits for its answer before it sends the next).
[[gnu::noinline]] bool lone_head(head_parser& parser, std::string_view head) {
  return parse_whole(parser, head);
}
void bm_lone_head(benchmark::State& state) {
  constexpr std::string_view head = "GET / HTTP/1.1\r\nHost: 127.0.0.1:447\r\n\r\n";
  const std::string exact(head);  // a block of its own, as a read buffer holds it
  head_parser parser;
  for (auto _ : state)
    if (!lone_head(parser, exact)) state.SkipWithError("the head was not read whole");
}
BENCHMARK(bm_lone_head)->Name("lone_head_40_bytes");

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

// A batch of 16 of one of the three heads, read head by head; the time is per batch, items per
// second count heads.
void load_heads(benchmark::State& state, bool (*parse)(head_parser&, std::string_view&), std::size_t cookie,
                bool differ, head_parser parser = head_parser()) {
  const std::string batch = batch_of(cookie, differ);
  for (auto _ : state) {
    std::string_view rest = batch;
    for (int i = 0; i < pipeline_depth; ++i)
      if (!parse(parser, rest)) state.SkipWithError("a head was not read");
  }
  state.SetItemsProcessed(state.iterations() * pipeline_depth);
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * batch.size()));
}
void bm_repeated_heads(benchmark::State& state) { load_heads(state, repeated_head, 0, false); }
void bm_proxy_heads(benchmark::State& state) { load_heads(state, proxy_head, 0, true); }
void bm_long_heads(benchmark::State& state) { load_heads(state, long_head, 2000, true); }
void bm_repeated_heads_narrow(benchmark::State& state) {
  load_heads(state, repeated_head_narrow, 0, false, head_parser::narrow_scans());
}
void bm_proxy_heads_narrow(benchmark::State& state) {
  load_heads(state, proxy_head_narrow, 0, true, head_parser::narrow_scans());
}
void bm_long_heads_narrow(benchmark::State& state) {
  load_heads(state, long_head_narrow, 2000, true, head_parser::narrow_scans());
}
BENCHMARK(bm_repeated_heads)->Name("repeated_heads_40_bytes");
BENCHMARK(bm_proxy_heads)->Name("proxy_heads_190_bytes");
BENCHMARK(bm_long_heads)->Name("long_heads_2300_bytes");
BENCHMARK(bm_repeated_heads_narrow)->Name("repeated_heads_40_bytes_narrow");
BENCHMARK(bm_proxy_heads_narrow)->Name("proxy_heads_190_bytes_narrow");
BENCHMARK(bm_long_heads_narrow)->Name("long_heads_2300_bytes_narrow");

}  // namespace
