// How a burst of new connections spreads over the event loops. Left to the kernel, the loop that is
// already awake takes nearly every connection of a burst while the others idle; the share rule makes
// a loop that runs ahead step out until the others catch up. The bounds here are looser than the
// rule's own (an eighth above the mean), so that only a real regression fails.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <numeric>
#include <string>
#include <vector>

#include "server/response_writer.hpp"
#include "server/router.hpp"
#include "server/server.hpp"
#include "wire.hpp"

namespace {

constexpr std::string_view hello = "Hello,World!";

void hello_handler(http::response_writer& w, const http::request&) { (void)w.write_body(hello); }

// A fresh server with `loops` loops on the engine under test, kept for the life of the process like
// the other test servers; null when the test has failed or been skipped.
http::http_server* fresh_server(unsigned loops) {
  static auto* routes = [] {
    auto* r = new http::router;
    r->handle("/", hello_handler);
    return r;
  }();
  return wire::start_server(*routes, loops);
}

std::string split_text(const std::vector<int>& counts) {
  std::string s;
  for (int c : counts) {
    if (!s.empty()) s += '/';
    s += std::to_string(c);
  }
  return s;
}

TEST(loop_split, a_burst_of_connections_spreads_over_the_loops) {
  constexpr int connections = 256;
  struct split_case {
    unsigned loops;
    double max_share_of_even;  // the most any loop may hold, in even shares
  };
  // Two loops: at most 70 % of the connections on one; more loops: at most twice the even share.
  for (split_case c : {split_case{2, 1.4}, split_case{4, 2.0}}) {
    for (int start = 0; start < 3; ++start) {
      SCOPED_TRACE(std::to_string(c.loops) + " loops, start " + std::to_string(start));
      http::http_server* started = fresh_server(c.loops);
      if (!started) return;
      http::http_server& server = *started;
      // All connect first, as a load generator opening its connections does; then each gets one
      // answered request, which proves the server has taken it.
      std::vector<std::unique_ptr<wire::client>> clients;
      for (int i = 0; i < connections; ++i) clients.push_back(std::make_unique<wire::client>(server.port()));
      for (auto& cl : clients) cl->send(wire::good_get);
      for (auto& cl : clients) wire::expect_bytes(wire::read_like(*cl, wire::served_11), wire::served_11);

      std::vector<int> counts = server.connections_per_loop();
      ASSERT_EQ(counts.size(), c.loops);
      EXPECT_EQ(std::accumulate(counts.begin(), counts.end(), 0), connections) << split_text(counts);
      const double even = static_cast<double>(connections) / c.loops;
      EXPECT_LE(*std::max_element(counts.begin(), counts.end()), c.max_share_of_even * even)
          << split_text(counts);
      clients.clear();
    }
  }
}

}  // namespace
