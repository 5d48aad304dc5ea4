// loop_context: what the connections of one event loop share, handed to each connection task instead
// of kept in per-thread globals: the spare sessions, the policy that gives memory back after a crowd,
// the sink that input thrown away is read into, the Date text of the current second, and the loop's
// own pipes of the large body.
//
// Ownership and threads: http_server makes one per loop, on the loop's thread before the loop runs,
// and it lives as long as the loop does; every connection task of that loop refers to it and ends
// before it. It is used on that loop's thread only, so nothing in it is locked.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

#include "http/http_date.hpp"
#include "io/body_pipes.hpp"
#include "io/crowd_gauge.hpp"

namespace http {

struct session;

class loop_context {
 public:
  loop_context();
  ~loop_context();
  loop_context(const loop_context&) = delete;
  loop_context& operator=(const loop_context&) = delete;

  // A session for a connection that has work: a spare one if there is one, else a new one.
  session* acquire_session();
  // Takes back a session from acquire_session(), emptied; it is kept as a spare while there are few.
  void release_session(session* s);

  // The memory policy: told of every connection as it opens and as it closes. When the loop's
  // crowd has gone (io::crowd_gauge) it frees its spare sessions and frames and has the allocator
  // hand free pages back.
  void connection_opened();
  void connection_closed();

  // Where a connection reads the input it throws away. Its bytes mean nothing.
  std::span<char> discard_sink() { return {sink_.get(), sink_size}; }

  date_cache& dates() { return dates_; }

  // The pipes this loop sends a large body from: its own copy of the body's (io::pipe_copies).
  const io::block_pipes* own_pipes(const io::block_pipes* shared) { return pipe_copies_.of(shared); }

 private:
  static constexpr std::size_t max_spare_sessions = 64;
  static constexpr std::size_t sink_size = 65536;

  std::vector<std::unique_ptr<session>> spare_sessions_;
  io::crowd_gauge connections_;  // the loop's open connections, and when a crowd of them has gone
  std::unique_ptr<char[]> sink_;
  date_cache dates_;
  io::pipe_copies pipe_copies_;
};

}  // namespace http
