// The spare sessions of one loop and the memory policy that empties them.
#include "server/loop_context.hpp"

#include <malloc.h>

#include <algorithm>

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

void loop_context::connection_opened() { peak_ = std::max(peak_, ++live_); }

// After a crowd has gone, so that a burst of connections, or of peers holding large heads, does not
// pin its memory for the life of the process. Rare, and cheap beside the closes that lead to it.
void loop_context::connection_closed() {
  --live_;
  if ((live_ <= peak_ / 4 && peak_ >= 256) || (live_ == 0 && peak_ >= 16)) {
    spare_sessions_.clear();
    io::pool_release_spares();
    ::malloc_trim(0);
    peak_ = live_;
  } else if (live_ == 0) {
    // A spare session keeps its pipe for the next large response while the loop has connections;
    // with none left, the loop holds no descriptors of theirs.
    for (auto& s : spare_sessions_) s->pipe.close();
  }
}

}  // namespace http
