// The spare sessions of one loop and the memory policy that empties them.
#include "server/loop_context.hpp"

#include "io/crowd_gauge.hpp"
#include "io/frame_pool.hpp"
#include "server/session.hpp"

namespace http {

loop_context::loop_context() : sink_(new char[sink_size]) {}

loop_context::~loop_context() = default;

session* loop_context::acquire_session() {
  if (spare_sessions_.empty()) return new session(dates_);
  session* s = spare_sessions_.back().release();
  spare_sessions_.pop_back();
  return s;
}

void loop_context::release_session(session* s) {
  s->rpos = s->rend = 0;
  s->out.reset();
  s->pipe.drop();               // nothing of a response that ended unsent stays for the next one
  s->parser.release_storage();  // a spare session must not hold on to an oversized request line
  if (spare_sessions_.size() < max_spare_sessions) {
    spare_sessions_.emplace_back(s);
  } else {
    delete s;
  }
}

void loop_context::connection_opened() { connections_.opened(); }

// After a crowd has gone, so that a burst of connections, or of peers holding large heads, does not
// pin its memory for the life of the process. Rare, and cheap beside the closes that lead to it.
void loop_context::connection_closed() {
  if (connections_.closed()) {
    spare_sessions_.clear();
    io::pool_release_spares();
    io::return_free_memory();
  } else if (connections_.live() == 0) {
    // A spare session keeps its pipe for the next large response while the loop has connections;
    // with none left, the loop holds no descriptors of theirs.
    for (auto& s : spare_sessions_) s->pipe.close();
  }
}

}  // namespace http
