// Tests of making an event loop: a loop that cannot have its descriptors is a failure the caller
// reports, with nothing left open, never an abort.
#include "io/event_loop.hpp"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <string>

namespace {

int open_descriptors() {
  int n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

// The lowest descriptor number a new descriptor would take.
int lowest_free_descriptor() {
  const int fd = ::dup(0);
  EXPECT_GE(fd, 0);
  ::close(fd);
  return fd;
}

// Lowers the soft limit on open files for its lifetime, so that only `room` more descriptors can be
// made (the numbers above the lowest free one are in use or out of reach).
class descriptor_room {
 public:
  explicit descriptor_room(int room) {
    EXPECT_EQ(getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(lowest_free_descriptor() + room);
    EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  ~descriptor_room() { EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &saved_), 0); }
  descriptor_room(const descriptor_room&) = delete;
  descriptor_room& operator=(const descriptor_room&) = delete;

 private:
  rlimit saved_{};
};

constexpr io::engine every_engine[] = {io::engine::automatic, io::engine::epoll, io::engine::io_uring};

TEST(event_loop_make, a_loop_is_made_on_every_engine) {
  for (io::engine e : every_engine) {
    SCOPED_TRACE(io::engine_name(e));
    std::unique_ptr<io::event_loop> loop;
    const io::status s = io::event_loop::make(e, loop);
    ASSERT_TRUE(s.ok()) << s.text();
    ASSERT_NE(loop, nullptr);
    EXPECT_EQ(loop->live_tasks(), 0);
  }
}

TEST(event_loop_make, too_few_descriptors_is_a_failure_with_nothing_left_open) {
  struct room_case {
    int room;
    const char* text;
  };
  // The epoll set comes first, then the wake-up channel.
  const room_case cases[] = {
      {0, "epoll_create1: too many open files"},
      {1, "eventfd: too many open files"},
  };
  for (io::engine e : every_engine) {
    for (const room_case& c : cases) {
      SCOPED_TRACE(std::string(io::engine_name(e)) + ", room for " + std::to_string(c.room));
      const int before = open_descriptors();
      std::unique_ptr<io::event_loop> loop;
      io::status s;
      {
        descriptor_room room(c.room);
        s = io::event_loop::make(e, loop);
      }
      EXPECT_FALSE(s.ok());
      EXPECT_EQ(s.code(), EMFILE);
      EXPECT_EQ(s.text(), c.text);
      EXPECT_EQ(loop, nullptr);
      EXPECT_EQ(open_descriptors(), before);
    }
  }
}

}  // namespace
