// http_server: listens, and runs one event loop per CPU the process may use; every loop accepts
// from the listening socket and serves the connections it accepted. The calling thread waits for
// the error that ends serving.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "io/event_loop.hpp"
#include "io/status.hpp"
#include "server/router.hpp"

namespace http {

class http_server {
 public:
  // `routes` must outlive the server and must not change once serving starts. `loops`: how many
  // event loops (0: one per CPU the process may run on); `engine`: the kernel interface they use;
  // `ring`: the sizes of their rings, when that is io_uring.
  explicit http_server(const router& routes, unsigned loops = 0, io::engine engine = io::engine::automatic,
                       const io::ring_tuning& ring = {});
  ~http_server();

  // Listens on `address` ("host:port"; an empty host means every local address) and makes the
  // event loops. The failure's text reads "listen tcp :447: bind: address already in use", or
  // "eventfd: too many open files" when a loop cannot be made.
  io::status listen(std::string_view address);
  // The port actually bound (useful with port 0).
  std::uint16_t port() const;

  // Accepts on the calling thread for the life of the process; returns only with the failure that
  // ended accepting.
  io::status serve();

  // listen() then serve().
  io::status run(std::string_view address);

  // The open connections of each loop at this moment. Any thread, once listen() has succeeded.
  std::vector<int> connections_per_loop() const;
  // The engine of each loop: `automatic` for one whose thread has not settled it yet. Any thread,
  // once listen() has succeeded.
  std::vector<io::engine> engine_per_loop() const;

  struct accept_state;

 private:
  const router& routes_;
  unsigned loop_count_;
  io::engine engine_;
  io::ring_tuning ring_;
  int listen_fd_ = -1;
  std::vector<std::unique_ptr<io::event_loop>> loops_;
  std::vector<std::thread> threads_;
  std::unique_ptr<accept_state> state_;
};

}  // namespace http
