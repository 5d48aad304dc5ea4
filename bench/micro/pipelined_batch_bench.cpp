// Micro-benchmark: the server's own work for one read of 16 pipelined requests, as a load generator
// sends them in one write ("GET / HTTP/1.1" with its Host field alone), from the bytes in the read
// buffer to the iovecs handed to the engine's send: a session taken from the loop's spares, each
// head found to repeat the last one and answered again (serve_batch), or each head parsed, the
// request body state and the writer started, the request dispatched through the route table to the
// server's handler and the response finished into the out_queue (serve_batch_parsed); then the
// queue gathered and consumed once for the whole batch, the session given back. It calls the steps
// the connection task (server/connection.cpp) calls, in its order, without the event loop: no
// system call.
//
// Beside the load generator's repeated head, heads as a proxy forwards them: 16 pipelined, each
// different (serve_proxy_batch), and one long head with a 2,000-byte cookie per read
// (serve_long_batch).
//
// The work of one batch is a function of its own that is never inlined, so that bench/instructions
// can count the instructions of one call under callgrind; divide by 16 for one request (by 1 for the
// long head):
//   bench/instructions build/bench/pipelined_batch_bench serve_batch serve_batch_parsed
//   bench/instructions build/bench/pipelined_batch_bench serve_proxy_batch serve_long_batch
#include <benchmark/benchmark.h>
#include <sys/uio.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "forwarded_head.hpp"
#include "http/head_parser.hpp"
#include "server/fixed_body.hpp"
#include "server/loop_context.hpp"
#include "server/response_writer.hpp"
#include "server/router.hpp"
#include "server/serve.hpp"
#include "server/session.hpp"

namespace {

// What the load generator sends for "http://127.0.0.1:447/".
constexpr std::string_view request_head = "GET / HTTP/1.1\r\nHost: 127.0.0.1:447\r\n\r\n";
constexpr int pipeline_depth = 16;
// A second during which the Date stays the same, as it does for most batches.
constexpr std::int64_t now = 1766275200;

const http::fixed_body hello = http::describe_fixed_body("Hello,World!");

// The server's handler.
void handler(http::response_writer& w, const http::request&) { (void)w.write_body(hello); }

struct server_side {
  http::loop_context context;
  http::router routes;
  std::string batch;
  // `kind`: same_for_same_request as the server registers its handler, so that a head repeating the
  // last one gets its answer again without parsing; vary, so that every head is parsed and dispatched.
  explicit server_side(http::answers kind, int shape = 0) {
    routes.handle("/", handler, kind);
    // A long head fills most of the read buffer: it comes one per read.
    const int depth = shape == 2 ? 1 : pipeline_depth;
    for (int i = 0; i < depth; ++i)
      batch += shape == 0 ? std::string(request_head) : bench::forwarded_head(i, shape == 2 ? 2000 : 0);
  }
};

// What the send would be given: the gathered bytes, counted and consumed as a full send takes them.
std::size_t hand_to_send(http::out_queue& q) {
  std::size_t sent = 0;
  while (!q.empty()) {
    iovec iov[64];
    bool file_follows;
    const int n = q.gather(iov, 64, &file_follows);
    std::size_t total = 0;
    for (int i = 0; i < n; ++i) total += iov[i].iov_len;
    benchmark::DoNotOptimize(iov[0].iov_base);
    q.consume(total);
    sent += total;
  }
  return sent;
}

// One read's worth of pipelined requests, served as connection_task serves them, through the same
// steps (the repeat cache, the parser, server/serve.hpp). Returns the bytes handed to the send (0
// when a request did not take the path of a request without body that keeps the connection).
[[gnu::always_inline]] inline std::size_t serve(server_side& srv, std::int64_t wall_seconds) {
  http::session* busy = srv.context.acquire_session();
  http::session& s = *busy;
  // The read: the kernel copies the batch into the read buffer.
  std::memcpy(s.rbuf, srv.batch.data(), srv.batch.size());
  s.rpos = 0;
  s.rend = srv.batch.size();
  std::size_t sent = 0;
  bool after_post = false;
  for (;;) {
    const std::string_view input{s.rbuf + s.rpos, s.buffered()};
    if (const std::size_t n = s.repeats.answer_again(input, &srv.routes, after_post, s.out,
                                                     srv.context.dates(), wall_seconds)) {
      s.rpos += n;
    } else {
      s.parser.reset(after_post);
      std::size_t took = 0;
      if (s.parser.feed(input, took, false) != http::head_parser::status::done) break;
      s.rpos += took;
      const http::request& req = s.parser.req();
      if (req.declares_body()) break;
      http::head_facts facts;
      facts.bytes = input.substr(0, took);
      facts.after_post = after_post;
      after_post = req.method == "POST";
      http::begin_request(s, wall_seconds);
      http::serve_without_body(s, srv.routes, facts);
      if (!s.writer.keeps_connection()) break;
    }
    if (s.buffered() > 0 && !s.out.should_flush()) continue;
    sent += hand_to_send(s.out);
    if (s.buffered() == 0) break;
  }
  srv.context.release_session(busy);
  return sent;
}

// The two units bench/instructions counts: the server's own case, where every head but the first of
// the connection repeats the last one; and every head parsed and dispatched, as a client that varies
// its requests has them.
[[gnu::noipa]] std::size_t serve_batch(server_side& srv, std::int64_t wall_seconds) {
  return serve(srv, wall_seconds);
}
[[gnu::noipa]] std::size_t serve_batch_parsed(server_side& srv, std::int64_t wall_seconds) {
  return serve(srv, wall_seconds);
}

[[gnu::noipa]] std::size_t serve_proxy_batch(server_side& srv, std::int64_t wall_seconds) {
  return serve(srv, wall_seconds);
}
[[gnu::noipa]] std::size_t serve_long_batch(server_side& srv, std::int64_t wall_seconds) {
  return serve(srv, wall_seconds);
}

template <std::size_t (*Serve)(server_side&, std::int64_t), http::answers Kind, int Shape = 0>
void bm_pipelined_batch_16(benchmark::State& state) {
  server_side srv(Kind, Shape);
  const std::size_t expected = Serve(srv, now);
  if (expected == 0) state.SkipWithError("the batch did not take the common path");
  for (auto _ : state)
    if (Serve(srv, now) != expected) state.SkipWithError("a batch came out different");
  state.SetItemsProcessed(state.iterations() * (Shape == 2 ? 1 : pipeline_depth));
}
BENCHMARK(bm_pipelined_batch_16<serve_batch, http::answers::same_for_same_request>)->Name("repeated_heads");
BENCHMARK(bm_pipelined_batch_16<serve_batch_parsed, http::answers::vary>)->Name("every_head_parsed");
BENCHMARK(bm_pipelined_batch_16<serve_proxy_batch, http::answers::same_for_same_request, 1>)
    ->Name("proxy_heads");
BENCHMARK(bm_pipelined_batch_16<serve_long_batch, http::answers::same_for_same_request, 2>)
    ->Name("long_heads");

}  // namespace
