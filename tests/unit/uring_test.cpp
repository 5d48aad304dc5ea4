// Tests of the ring's wait: what one call of submit_and_wait brings back, and that asking for more
// completions than will come never keeps it waiting.
#include "io/uring.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <vector>

namespace {

using clock_type = std::chrono::steady_clock;

// A started ring on this thread, or a skip where the kernel or the process refuses one.
class ring_test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!io::uring::available()) GTEST_SKIP() << "io_uring is not available here";
    // The ring's memory counts against the process's locked memory unless it may lock more: a
    // limit that leaves no room for it is the machine's, not a fault.
    if (const io::status s = ring_.setup(256, 1024); !s.ok()) {
      if (s.code() == ENOMEM || s.code() == EPERM) GTEST_SKIP() << s.text();
      FAIL() << s.text();
    }
    ASSERT_TRUE(ring_.setup_buffers(512, 64, 512).ok());
    ASSERT_TRUE(ring_.enable().ok());
  }

  void queue_nops(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      io_uring_sqe* e = ring_.sqe();
      e->opcode = IORING_OP_NOP;
      e->user_data = i;
    }
  }

  // Takes every completion there is; how many there were.
  unsigned take_all() {
    unsigned n = 0;
    for (; ring_.peek(); ++n) ring_.take();
    return n;
  }

  io::uring ring_;
};

// Many sockets, each with a multishot receive in the ring, all given a byte before the call: the
// receives' completions are deferred work of this thread, which the kernel posts only while the
// thread asks for events and, on recent kernels, only as many at a time as it asks for (at least
// 20). A busy loop that expects them all gets them all from the one call.
TEST_F(ring_test, a_busy_wait_takes_every_deferred_completion_in_one_call) {
  constexpr unsigned sockets = 100;
  std::vector<int> ours, theirs;
  for (unsigned i = 0; i < sockets; ++i) {
    int sv[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
    ours.push_back(sv[0]);
    theirs.push_back(sv[1]);
    io_uring_sqe* e = ring_.sqe();
    e->opcode = IORING_OP_RECV;
    e->fd = sv[0];
    e->flags = IOSQE_BUFFER_SELECT;
    e->buf_group = 0;
    e->ioprio = IORING_RECV_MULTISHOT | IORING_RECVSEND_POLL_FIRST;
    e->user_data = i;
  }
  ring_.submit();  // the receives wait for input
  EXPECT_EQ(take_all(), 0u);
  for (int fd : theirs) ASSERT_EQ(::write(fd, "x", 1), 1);

  const timespec limit{5, 0};
  ASSERT_TRUE(ring_.submit_and_wait(&limit, sockets));
  unsigned received = 0;
  while (const io_uring_cqe* c = ring_.peek()) {
    EXPECT_EQ(c->res, 1);
    if (c->flags & IORING_CQE_F_BUFFER) ring_.recycle(c->flags >> IORING_CQE_BUFFER_SHIFT);
    ++received;
    ring_.take();
  }
  EXPECT_EQ(received, sockets);
  for (int fd : theirs) ::close(fd);
  for (int fd : ours) ::close(fd);
}

// Expecting more than comes: the call returns with what there is, at once, and with nothing there it
// waits no longer than it was told to.
TEST_F(ring_test, expecting_more_than_comes_returns_what_there_is) {
  struct row {
    unsigned queued;
    unsigned expect;
    long timeout_ms;  // -1: no limit
    unsigned brought;
  };
  const row rows[] = {
      {1, 64, -1, 1},   // one completion, 64 expected, no time limit: back with the one
      {3, 1, -1, 3},    // as a quiet loop waits
      {0, 64, 100, 0},  // nothing comes: back when the time is up
      {5, 0, 0, 5},     // no waiting at all
  };
  for (const row& r : rows) {
    SCOPED_TRACE(testing::Message() << r.queued << " queued, " << r.expect << " expected, limit "
                                    << r.timeout_ms);
    queue_nops(r.queued);
    const timespec limit{r.timeout_ms / 1000, (r.timeout_ms % 1000) * 1000000L};
    const auto start = clock_type::now();
    ASSERT_TRUE(ring_.submit_and_wait(r.timeout_ms < 0 ? nullptr : &limit, r.expect));
    const auto took = clock_type::now() - start;
    EXPECT_EQ(take_all(), r.brought);
    EXPECT_LT(took, std::chrono::seconds(2));
    if (r.queued == 0) {
      EXPECT_GE(took, std::chrono::milliseconds(r.timeout_ms));
    }
  }
}

}  // namespace
