// Micro-benchmark: the head parser's byte scanners alone, in nanoseconds per call, over lines,
// names and values of the lengths a head holds (the argument is the length in bytes): the line end
// of a field line, the token run of a name up to its colon, the control-byte check of a value
// without tabs and with a tab in every word, and the compare of a name with a known one.
//
// Then the line ends of a whole head as the parser's in-place reader finds them, one line after
// another through a line cursor, with the narrow scans and (where the processor has them) the wide
// ones: the 40-byte head, a proxy's head of about 190 bytes and the same with a 2,000-byte cookie.
//
// The work of one call is a function of its own that is never inlined, so that bench/instructions
// can count the instructions of one call under callgrind, a figure that noise does not move:
//   bench/instructions build/bench/byte_scan_bench head_lines_narrow head_lines_wide
#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "http/byte_scan.hpp"

namespace {

[[gnu::noinline]] std::size_t line_end(std::string_view line) {
  return http::first_control_byte(line.data(), 0, line.size());
}

[[gnu::noinline]] std::size_t name_length(std::string_view line) {
  return http::token_run(line.data(), line.size());
}

[[gnu::noinline]] bool value_has_control(std::string_view value) {
  return http::has_forbidden_control(value);
}

[[gnu::noinline]] bool names_field(std::string_view name, std::string_view lower) {
  return http::token_name_is(name.data(), lower);
}

// `unit` repeated to `length` bytes, the last copy cut short.
std::string repeated(std::string_view unit, benchmark::IterationCount length) {
  std::string text;
  while (text.size() < static_cast<std::size_t>(length)) text += unit;
  text.resize(static_cast<std::size_t>(length));
  return text;
}

// A field line of that many bytes before its CR LF, as a client writes one.
void bm_first_control_byte(benchmark::State& state) {
  const std::string line = "X-Field: " + repeated("value-", state.range(0) - 9) + "\r\n";
  for (auto _ : state) {
    benchmark::DoNotOptimize(line.data());
    if (line_end(line) + 2 != line.size()) state.SkipWithError("the line end was missed");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * line.size()));
}
BENCHMARK(bm_first_control_byte)->Arg(16)->Arg(24)->Arg(64)->Arg(256)->Arg(1024);

// A name of that many bytes, then its colon and value.
void bm_token_run(benchmark::State& state) {
  const std::string name = repeated("Name-", state.range(0));
  const std::string line = name + ": value\r\n";
  for (auto _ : state) {
    benchmark::DoNotOptimize(line.data());
    if (name_length(line) != name.size()) state.SkipWithError("the colon was missed");
  }
}
BENCHMARK(bm_token_run)->Arg(4)->Arg(10)->Arg(17)->Arg(32);

// A value of that many bytes (the first argument), with a tab in every eight bytes when the second
// is 1: that sends every word to the byte loop, the check's slowest path.
void bm_has_forbidden_control(benchmark::State& state) {
  const std::string value = repeated(state.range(1) != 0 ? "a\tvalue " : "value-", state.range(0));
  for (auto _ : state) {
    benchmark::DoNotOptimize(value.data());
    if (value_has_control(value)) state.SkipWithError("a clean value was refused");
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * value.size()));
}
BENCHMARK(bm_has_forbidden_control)
    ->Args({8, 0})
    ->Args({64, 0})
    ->Args({256, 0})
    ->Args({64, 1})
    ->Args({256, 1});

// The known names the parser compares with, each given in the letter case clients send.
void bm_token_name_is(benchmark::State& state) {
  constexpr std::string_view names[][2] = {{"Host", "host"},
                                           {"Expect", "expect"},
                                           {"Connection", "connection"},
                                           {"Content-Length", "content-length"},
                                           {"Transfer-Encoding", "transfer-encoding"}};
  const std::string_view name = names[state.range(0)][0], lower = names[state.range(0)][1];
  state.SetLabel(std::string(name));
  for (auto _ : state) {
    benchmark::DoNotOptimize(name.data());
    if (!names_field(name, lower)) state.SkipWithError("the name was not matched");
  }
}
BENCHMARK(bm_token_name_is)->DenseRange(0, 4);

// Every line end of `head` and the end of each line's name, as the in-place reader asks for them;
// returns the lines found.
template <class Scan>
[[gnu::always_inline]] inline int walk_lines(std::string_view head) {
  http::line_cursor<Scan> lines(head.data(), head.size(), 0);
  int count = 0;
  for (std::size_t pos = 0; pos < head.size(); ++count) {
    const std::size_t end = lines.first_control(pos);
    if (end >= head.size()) break;
    const std::size_t name = lines.name_end(pos);
    benchmark::DoNotOptimize(
        name != http::line_cursor<Scan>::npos ? name : Scan::token_run(head.data() + pos, end - pos + 1));
    pos = end + 2;
  }
  return count;
}
[[gnu::noinline]] int head_lines_narrow(std::string_view head) { return walk_lines<http::narrow_scan>(head); }
#if HTTP_WIDE_SCAN
[[gnu::noinline, gnu::target("avx2,bmi,bmi2")]] int head_lines_wide(std::string_view head) {
  return walk_lines<http::wide_scan>(head);
}
#endif

// The three heads of the load runs, with a few bytes after them as a pipelined read has.
std::string load_head(int which) {
  std::string head = "GET / HTTP/1.1\r\nHost: 127.0.0.1:447\r\n\r\n";
  if (which > 0) {
    head =
        "GET /?id=100007 HTTP/1.1\r\nHost: 127.0.0.1:447\r\n"
        "User-Agent: Mozilla/5.0 (X11; Linux x86_64) loadgen/4.1\r\nAccept: */*\r\n"
        "X-Forwarded-For: 198.51.100.8\r\nX-Request-Id: 6f1c3a7e-0007-4b2d-9e8f-00001f2e6e9d\r\n";
    if (which > 1) head += "Cookie: " + repeated("c0=aaaaaaaaaaaaaaaaaaaaaaaa; ", 1992) + "\r\n";
    head += "\r\n";
  }
  return head + "GET / HTTP/1.1\r\n";
}

void bm_head_lines(benchmark::State& state, int (*walk)(std::string_view)) {
  const std::string head = load_head(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(walk(head));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * head.size()));
}
void bm_head_lines_narrow(benchmark::State& state) { bm_head_lines(state, head_lines_narrow); }
BENCHMARK(bm_head_lines_narrow)->DenseRange(0, 2);
#if HTTP_WIDE_SCAN
void bm_head_lines_wide(benchmark::State& state) {
  if (!http::wide_scan::available()) {
    state.SkipWithError("the processor has no AVX2");
    return;
  }
  bm_head_lines(state, head_lines_wide);
}
BENCHMARK(bm_head_lines_wide)->DenseRange(0, 2);
#endif

}  // namespace
