// Micro-benchmark: producing one response with http::response_writer into an out_queue, as the
// server does for every request: a handler writes the 12-byte body, finish_response adds the head,
// and the queue is drained as a send would drain it. Nanoseconds per response.
//
// The work of one unit is a function of its own that is never inlined, so that bench/instructions
// can count the instructions of one call under callgrind, a figure that noise does not move.
#include <benchmark/benchmark.h>
#include <sys/uio.h>

#include <cstddef>
#include <string_view>

#include "http/http_date.hpp"
#include "http/request.hpp"
#include "server/fixed_body.hpp"
#include "server/out_queue.hpp"
#include "server/response_writer.hpp"

namespace {

constexpr std::string_view body = "Hello,World!";
const http::fixed_body fixed = http::describe_fixed_body(body);
constexpr std::int64_t now = 1766275200;

http::request typical_request() {
  http::request req;
  req.method = "GET";
  req.target = "/";
  req.proto = "HTTP/1.1";
  req.major = 1;
  req.minor = 1;
  req.host = "127.0.0.1:447";
  return req;
}

// Takes everything out of the queue, the way a full sendmsg() would.
std::size_t drain(http::out_queue& out) {
  iovec iov[8];
  int n = out.gather(iov, 8);
  std::size_t total = 0;
  for (int i = 0; i < n; ++i) total += iov[i].iov_len;
  out.consume(total);
  return total;
}

struct responder {
  const http::request req = typical_request();
  http::request_body body_state;
  http::out_queue out;
  http::date_cache dates;
  http::connection_writer writer{dates};
};

// One response as the server's handler makes it: the body outlives the connection.
[[gnu::noinline]] void respond_stable(responder& r) {
  r.body_state.reset(r.req);
  r.writer.begin(r.req, r.body_state, r.out, now);
  benchmark::DoNotOptimize(r.writer.write_body(fixed));
  benchmark::DoNotOptimize(r.writer.finish_response());
}

// One response from a handler whose bytes must be copied.
[[gnu::noinline]] void respond_copied(responder& r) {
  r.body_state.reset(r.req);
  r.writer.begin(r.req, r.body_state, r.out, now);
  benchmark::DoNotOptimize(r.writer.write_body(body));
  benchmark::DoNotOptimize(r.writer.finish_response());
}

void bm_response_stable_body(benchmark::State& state) {
  responder r;
  for (auto _ : state) {
    respond_stable(r);
    benchmark::DoNotOptimize(drain(r.out));
  }
}
BENCHMARK(bm_response_stable_body);

void bm_response_copied_body(benchmark::State& state) {
  responder r;
  for (auto _ : state) {
    respond_copied(r);
    benchmark::DoNotOptimize(drain(r.out));
  }
}
BENCHMARK(bm_response_copied_body);

// Sixteen responses queued before one drain, as for a pipelined batch that leaves in one write.
[[gnu::noinline]] std::size_t batch_of_16(responder& r) {
  for (int i = 0; i < 16; ++i) respond_stable(r);
  return drain(r.out);
}

void bm_response_batch_of_16(benchmark::State& state) {
  responder r;
  for (auto _ : state) benchmark::DoNotOptimize(batch_of_16(r));
  state.SetItemsProcessed(state.iterations() * 16);
}
BENCHMARK(bm_response_batch_of_16);

}  // namespace
