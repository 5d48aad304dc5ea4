// Tests of the ring's wait: what one call of submit_and_wait brings back, and that asking for more
// completions than will come never keeps it waiting. Then the engine over it: the receives stay in
// the ring however many sockets answer in one turn, a receive that finds no buffer left falls back
// to system calls without losing a byte, and a turn's responses to one socket gather in one send.
#include "io/uring.hpp"

#include <gtest/gtest.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <coroutine>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "io/ring_engine.hpp"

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

// An engine on a ring of its own, for sockets of socket pairs, driven as the loop drives it. A waiting
// coroutine is stood in for by a handle that does nothing when resumed: what the engine does to a
// socket's state is what is looked at.
class engine_test : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!io::uring::available()) GTEST_SKIP() << "io_uring is not available here";
    epoll_fd_ = ::epoll_create1(EPOLL_CLOEXEC);
    ASSERT_GE(epoll_fd_, 0);
  }
  void TearDown() override {
    engine_.reset();  // the ring lets go of the sockets before they close
    for (auto& s : sockets_) ::close(s.fd);
    for (int fd : peers_) ::close(fd);
    if (epoll_fd_ >= 0) ::close(epoll_fd_);
  }

  void start(const io::ring_tuning& tuning) {
    if (const io::status s = io::ring_engine::make(tuning, epoll_fd_, engine_); !s.ok()) {
      if (s.code() == ENOMEM || s.code() == EPERM) GTEST_SKIP() << s.text();
      FAIL() << s.text();
    }
    ASSERT_TRUE(engine_->start().ok());
  }

  // `n` connected sockets taken on by the engine, each with its peer.
  void connect(unsigned n) {
    for (unsigned i = 0; i < n; ++i) {
      int sv[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv), 0);
      sockets_.emplace_back().fd = sv[0];
      peers_.push_back(sv[1]);
      engine_->add(sockets_.back());
    }
  }

  // The socket waits for input, as a connection that found none does.
  void wait_for_input(io::fd_state& s) {
    s.readable = false;
    s.waiting = io::fd_state::wait_kind::read;
    s.waiter = std::noop_coroutine();
    engine_->arm(s);
  }

  // One turn of the loop: the wait, then every completion there is.
  void turn(int timeout_ms) {
    ASSERT_TRUE(engine_->wait(timeout_ms));
    while (engine_->complete_until_epoll()) {
    }
  }

  ssize_t send(io::fd_state& s, const std::string& bytes) {
    iovec iov{const_cast<char*>(bytes.data()), bytes.size()};
    return engine_->send(s, &iov, 1, 0, false);
  }

  int epoll_fd_ = -1;
  std::unique_ptr<io::ring_engine> engine_;
  std::deque<io::fd_state> sockets_;  // stay in place while the engine refers to them
  std::vector<int> peers_;
};

// Many more sockets than the completion ring holds, every one sent a request before each turn and
// answered through the ring: a turn's completions (a receive and a send per socket) must not pass the
// ring's size at once, as those beyond it go to the kernel's overflow list and end every multishot
// receive that meets it, each then to be read with a system call and left in the ring again. So the
// receives stay in the ring through every round, and every answer arrives.
TEST_F(engine_test, receives_stay_in_the_ring_when_a_turn_answers_more_than_the_completion_ring_holds) {
  io::ring_tuning tuning;
  tuning.entries = 128;
  tuning.completions = 128;
  tuning.receive_buffers_at_first = tuning.receive_buffers;
  tuning.direct_send_below = 0;  // every answer through the ring
  start(tuning);
  constexpr unsigned sockets = 300;
  connect(sockets);
  for (auto& s : sockets_) wait_for_input(s);
  turn(0);  // the receives go into the ring
  const std::string answer(100, 'a');
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(testing::Message() << "round " << round);
    for (int fd : peers_) ASSERT_EQ(::write(fd, "GET\n", 4), 4);
    unsigned answered = 0;
    unsigned stopped = 0;  // requests whose receive had left the ring when they were taken
    for (int turns = 0; answered < sockets && turns < 1000; ++turns) {
      ASSERT_TRUE(engine_->wait(100));
      // As the loop's coroutines answer while it takes the turn's completions: the completions of
      // sends handed over meanwhile are taken in the same turn.
      for (bool more = true; more;) {
        while (engine_->complete_until_epoll()) {
        }
        more = false;
        for (auto& s : sockets_) {
          if (s.waiter || !s.readable) continue;  // nothing came for this one yet
          stopped += s.ring.recv_armed ? 0 : 1;
          char got[16];
          ASSERT_EQ(engine_->recv(s, got, sizeof got), 4);
          ASSERT_EQ(send(s, answer), static_cast<ssize_t>(answer.size()));
          ++answered;
          wait_for_input(s);
          more = true;
        }
      }
    }
    ASSERT_EQ(answered, sockets);
    EXPECT_EQ(stopped, 0u) << "receives that left the ring";
    turn(0);  // the last sends go
    for (int fd : peers_) {
      char got[256];
      ssize_t n = 0;
      for (int tries = 0; n < static_cast<ssize_t>(answer.size()) && tries < 100; ++tries) {
        if (const ssize_t r = ::read(fd, got + n, sizeof got - static_cast<std::size_t>(n)); r > 0) n += r;
        if (n < static_cast<ssize_t>(answer.size())) turn(10);
      }
      ASSERT_EQ(std::string(got, static_cast<std::size_t>(n)), answer);
    }
  }
}

// More input at once than the shared buffers hold: the receives that find none left end (ENOBUFS),
// and their sockets are read with system calls. Every byte still arrives, once and in order, and
// the path was taken.
TEST_F(engine_test, a_socket_whose_receive_finds_no_buffer_reads_on_with_system_calls) {
  io::ring_tuning tuning;
  tuning.receive_buffers = 2;
  tuning.receive_buffers_at_first = 2;
  start(tuning);
  constexpr unsigned sockets = 16;
  connect(sockets);
  for (auto& s : sockets_) wait_for_input(s);
  turn(0);
  std::vector<std::string> sent(sockets), got(sockets);
  for (unsigned i = 0; i < sockets; ++i) {
    for (unsigned j = 0; j < 10000; ++j) sent[i] += static_cast<char>('A' + (i * 7 + j / 100) % 26);
    ASSERT_EQ(::write(peers_[i], sent[i].data(), sent[i].size()), static_cast<ssize_t>(sent[i].size()));
  }
  unsigned by_system_call = 0;  // reads made while the socket had no receive in the ring
  bool all = false;
  for (int turns = 0; !all && turns < 1000; ++turns) {
    turn(10);
    all = true;
    for (unsigned i = 0; i < sockets; ++i) {
      io::fd_state& s = sockets_[i];
      if (!s.waiter && s.readable) {
        for (;;) {
          const bool in_ring = s.ring.recv_armed || s.ring.received;
          char buf[4096];
          const ssize_t n = engine_->recv(s, buf, sizeof buf);
          if (n <= 0) break;
          by_system_call += in_ring ? 0 : 1;
          got[i].append(buf, static_cast<std::size_t>(n));
        }
        wait_for_input(s);
      }
      all = all && got[i].size() >= sent[i].size();
    }
  }
  for (unsigned i = 0; i < sockets; ++i) {
    EXPECT_EQ(got[i].size(), sent[i].size()) << "socket " << i;
    EXPECT_TRUE(got[i] == sent[i]) << "socket " << i << ": bytes lost, repeated or out of order";
  }
  EXPECT_GT(by_system_call, 0u) << "no receive ran out of buffers";
}

// A socket's answers in one turn, before its send is handed to the kernel, gather in one send, its
// buffer growing to hold them: answers to pipelined requests that came in several receives of the
// turn. Were the later ones held back (the first answer's buffer being full), the connection would
// wait to write while its receive found more requests, and its receive would stop.
TEST_F(engine_test, a_turns_answers_to_one_socket_gather_in_one_send) {
  io::ring_tuning tuning;
  tuning.direct_send_below = 0;
  start(tuning);
  connect(1);
  io::fd_state& s = sockets_.front();
  std::string expected;
  for (const std::size_t size : {600u, 3000u, 5000u, 100u}) {
    const std::string part(size, static_cast<char>('a' + expected.size() % 26));
    EXPECT_EQ(send(s, part), static_cast<ssize_t>(size)) << "an answer of " << size << " bytes";
    expected += part;
  }
  turn(0);
  std::string got;
  char buf[4096];
  for (int tries = 0; got.size() < expected.size() && tries < 100; ++tries) {
    if (const ssize_t n = ::read(peers_.front(), buf, sizeof buf); n > 0)
      got.append(buf, static_cast<std::size_t>(n));
    if (got.size() < expected.size()) turn(10);
  }
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected) << "the bytes differ from what was sent, or come in another order";
}

}  // namespace
