// Micro-benchmark: producing one response with http::response_writer into an out_queue, as the
// server does for every request: a handler writes the 12-byte body, finish_response adds the head,
// and the queue is drained as a send would drain it. Nanoseconds per response.
#include <benchmark/benchmark.h>

#include <sys/uio.h>

#include <cstddef>
#include <string_view>

#include "http/fixed_body.hpp"
#include "http/out_queue.hpp"
#include "http/request.hpp"
#include "http/response_writer.hpp"

namespace {

constexpr std::string_view body = "Hello,World!";
const http::fixed_body fixed = http::describe_fixed_body(body);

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

void run(benchmark::State& state, bool stable_body) {
  const http::request req = typical_request();
  http::request_body body_state;
  http::out_queue out;
  http::response_writer writer;
  for (auto _ : state) {
    body_state.reset(req);
    writer.begin(req, body_state, out, 1766275200);
    benchmark::DoNotOptimize(stable_body ? writer.write_body(fixed) : writer.write_body(body));
    benchmark::DoNotOptimize(writer.finish_response());
    benchmark::DoNotOptimize(drain(out));
  }
}

// The server's own handler: the body outlives the connection.
void bm_response_stable_body(benchmark::State& state) { run(state, true); }
BENCHMARK(bm_response_stable_body);

// A handler whose bytes must be copied.
void bm_response_copied_body(benchmark::State& state) { run(state, false); }
BENCHMARK(bm_response_copied_body);

// Sixteen responses queued before one drain, as for a pipelined batch that leaves in one write.
void bm_response_batch_of_16(benchmark::State& state) {
  const http::request req = typical_request();
  http::request_body body_state;
  http::out_queue out;
  http::response_writer writer;
  for (auto _ : state) {
    for (int i = 0; i < 16; ++i) {
      body_state.reset(req);
      writer.begin(req, body_state, out, 1766275200);
      benchmark::DoNotOptimize(writer.write_body(fixed));
      benchmark::DoNotOptimize(writer.finish_response());
    }
    benchmark::DoNotOptimize(drain(out));
  }
  state.SetItemsProcessed(state.iterations() * 16);
}
BENCHMARK(bm_response_batch_of_16);

}  // namespace
