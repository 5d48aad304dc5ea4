// crowd_gauge: the one rule that tells a loop when to give back the memory a crowd of connections
// left behind, and the call that hands the C library's free pages back to the system.
//
// A loop keeps spares (sessions, frames, send buffers) so that a steady load allocates nothing; after
// a burst has gone those spares would pin its memory for the life of the process. The loop's context
// and the ring engine both count their connections with a gauge and free their spares when it says
// the crowd has gone. Used on its loop's thread only.
#pragma once

#include <algorithm>
#include <cstddef>

namespace io {

class crowd_gauge {
 public:
  void opened() { peak_ = std::max(peak_, ++live_); }

  // Counts a close. True when it ends a crowd: the count has fallen to a quarter of a peak of at
  // least 256, or to none from at least 16. The peak then starts again from what is left, so a
  // steady load that only dips never frees what it will need again.
  bool closed() {
    --live_;
    if (!((live_ <= peak_ / 4 && peak_ >= 256) || (live_ == 0 && peak_ >= 16))) return false;
    peak_ = live_;
    return true;
  }

  std::size_t live() const { return live_; }

 private:
  std::size_t live_ = 0;  // open now
  std::size_t peak_ = 0;  // the most open since the crowd last went
};

// Asks the C library to hand its free heap pages back to the system. In a build whose allocator is
// a sanitizer's, the C library's heap holds nothing and has never been set up; its lazy set-up is
// not safe from several threads at once, so there the call is left out.
void return_free_memory() noexcept;

}  // namespace io
