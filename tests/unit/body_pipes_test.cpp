// Tests of sending a file block through a connection's pipe: the bytes that arrive are the block's, in
// order, whether they came from the block's pipes (each thread's own copy of them) or from sendfile,
// through a socket that fills up, from any offset, after a response ended unsent, and up to a peer
// that resets the connection; a thread's own pipes go when the thread ends.
#include "io/body_pipes.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "io/fd_state.hpp"
#include "io/file_block.hpp"

namespace {

constexpr std::size_t chunk = 64 * 1024;

// A TCP connection over loopback: `sender` non-blocking, as a server's connection socket.
struct tcp_pair {
  int sender = -1;
  int receiver = -1;
  explicit tcp_pair(int send_buffer = 0) {
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(listener, 1), 0);
    EXPECT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&a), &len), 0);
    receiver = ::socket(AF_INET, SOCK_STREAM, 0);
    EXPECT_EQ(::connect(receiver, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    sender = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK);
    EXPECT_GE(sender, 0);
    ::close(listener);
    if (send_buffer > 0) ::setsockopt(sender, SOL_SOCKET, SO_SNDBUF, &send_buffer, sizeof send_buffer);
  }
  ~tcp_pair() {
    if (sender >= 0) ::close(sender);
    if (receiver >= 0) ::close(receiver);
  }
};

// A sealed block of `size` bytes that differ from one offset to the next, with its pipes of
// `pipe_chunk` bytes when `piped`.
struct block {
  io::file_block file;
  const io::block_pipes* pipes = nullptr;
};
block make_block(std::size_t size, bool piped, std::size_t pipe_chunk = chunk) {
  block b;
  EXPECT_TRUE(io::make_file_block(size, b.file).ok());
  for (std::size_t i = 0; i < size; ++i) b.file.data[i] = static_cast<char>((i * 131) ^ (i >> 9));
  io::seal(b.file);
  if (piped) {
    b.pipes = io::make_block_pipes(b.file, pipe_chunk);
    EXPECT_NE(b.pipes, nullptr);
    // Pipes live as long as the process, as the server's body does: kept within reach.
    static auto* kept = new std::vector<const io::block_pipes*>;
    kept->push_back(b.pipes);
  }
  return b;
}

// Reads what is there now, up to `most` bytes, into `got`; false at the end of stream or a failure.
bool read_some(int fd, std::string& got, std::size_t most) {
  char buf[16384];
  pollfd p{fd, POLLIN, 0};
  if (::poll(&p, 1, 2000) != 1) return false;
  const ssize_t n = ::recv(fd, buf, std::min(most, sizeof buf), 0);
  if (n <= 0) return false;
  got.append(buf, static_cast<std::size_t>(n));
  return true;
}

// Sends [from, size) of `b` through `p`, the receiver reading `per_read` bytes whenever the socket is
// full, and then `trailer` (the block's bytes sent as followed by more when it is not empty); returns
// what arrived.
std::string send_all(io::splice_pipe& p, const block& b, tcp_pair& t, std::size_t from, std::size_t per_read,
                     std::string_view trailer = {}) {
  io::fd_state s;
  s.fd = t.sender;
  off_t offset = static_cast<off_t>(from);
  std::string got;
  const std::size_t size = b.file.size;
  while (static_cast<std::size_t>(offset) < size) {
    const ssize_t w =
        p.send(s, b.pipes, b.file.fd, &offset, size - static_cast<std::size_t>(offset), !trailer.empty());
    if (w < 0) {
      EXPECT_EQ(errno, EAGAIN);
      EXPECT_FALSE(s.writable);
      s.writable = true;
      if (!read_some(t.receiver, got, per_read)) break;
    }
  }
  EXPECT_EQ(p.held(), 0u);
  if (!trailer.empty()) {
    EXPECT_EQ(::send(t.sender, trailer.data(), trailer.size(), 0), static_cast<ssize_t>(trailer.size()));
  }
  while (got.size() < size - from + trailer.size() && read_some(t.receiver, got, per_read)) {
  }
  return got;
}

std::string bytes_of(const block& b, std::size_t from = 0) {
  return std::string(b.file.data + from, b.file.size - from);
}

TEST(body_pipes, every_byte_arrives_in_order_from_pipes_and_from_sendfile) {
  struct row {
    const char* what;
    std::size_t size;
    bool piped;
    std::size_t from;
    int send_buffer;           // 0: the system's
    std::size_t per_read;      // the receiver's pace while the socket is full
    const char* trailer = "";  // bytes sent after the block's
  };
  const row rows[] = {
      {"one whole chunk", chunk, true, 0, 0, 65536},
      {"chunks and a short last one", 4 * chunk + 123, true, 0, 0, 65536},
      {"a slow reader: a chunk goes out over many sends", 3 * chunk + 7, true, 0, 4096, 1000},
      {"from a chunk's start in the middle of the block", 3 * chunk + 7, true, chunk, 4096, 3000},
      {"from inside a chunk: sendfile up to the end", 3 * chunk + 7, true, 1000, 4096, 3000},
      {"a block without pipes: sendfile", 2 * chunk + 5, false, 0, 4096, 5000},
      {"a block smaller than a chunk", 20000, true, 0, 0, 65536},
      {"chunks and a short last one, then the last chunk's framing", 4 * chunk + 123, true, 0, 0, 65536,
       "\r\n0\r\n\r\n"},
      {"a slow reader, then the last chunk's framing", 3 * chunk + 7, true, 0, 4096, 1000, "\r\n0\r\n\r\n"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    const block b = make_block(r.size, r.piped);
    tcp_pair t(r.send_buffer);
    io::splice_pipe p;
    EXPECT_EQ(send_all(p, b, t, r.from, r.per_read, r.trailer), bytes_of(b, r.from) + r.trailer);
  }
}

// Sends `b` from its start through `p` until the socket of `t`, whose receiver reads nothing, is
// full; the pipe then still holds most of the first chunk.
void fill(io::splice_pipe& p, const block& b, tcp_pair& t) {
  io::fd_state s;
  s.fd = t.sender;
  off_t offset = 0;
  while (p.send(s, b.pipes, b.file.fd, &offset, b.file.size - static_cast<std::size_t>(offset)) > 0) {
  }
  EXPECT_GT(p.held(), 0u);
}

TEST(body_pipes, a_response_that_ends_unsent_leaves_nothing_for_the_next) {
  const block b = make_block(2 * chunk, true);
  io::splice_pipe p;
  {
    tcp_pair t(4096);
    fill(p, b, t);
    p.drop();
    EXPECT_EQ(p.held(), 0u);
  }
  tcp_pair t;
  EXPECT_EQ(send_all(p, b, t, 0, 65536), bytes_of(b));
}

TEST(body_pipes, held_bytes_of_another_offset_are_not_sent_for_a_new_response) {
  const block b = make_block(2 * chunk, true);
  io::splice_pipe p;
  tcp_pair t1(4096);
  fill(p, b, t1);
  // Without drop(), a send from offset 0 on another socket must not take the held tail of the chunk.
  tcp_pair t2;
  EXPECT_EQ(send_all(p, b, t2, 0, 65536), bytes_of(b));
}

TEST(body_pipes, a_peer_that_resets_fails_the_send_without_a_signal) {
  sigset_t pipe_set, saved;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipe_set, &saved);  // as on the loop threads
  const block b = make_block(4 * chunk, true);
  io::splice_pipe p;
  tcp_pair t(4096);
  io::fd_state s;
  s.fd = t.sender;
  off_t offset = 0;
  std::string got;
  ASSERT_TRUE(p.send(s, b.pipes, b.file.fd, &offset, b.file.size) > 0);
  ASSERT_TRUE(read_some(t.receiver, got, 100));
  // Unread bytes at the close make it a reset.
  ::close(t.receiver);
  t.receiver = -1;
  ssize_t w = 0;
  for (int i = 0; i < 1000 && w >= 0; ++i) {
    w = p.send(s, b.pipes, b.file.fd, &offset, b.file.size - static_cast<std::size_t>(offset));
    if (w < 0 && errno == EAGAIN) {
      w = 0;
      ::usleep(1000);
    }
  }
  EXPECT_LT(w, 0);
  EXPECT_TRUE(errno == ECONNRESET || errno == EPIPE) << std::strerror(errno);
  p.drop();
  EXPECT_EQ(p.held(), 0u);
  timespec none{0, 0};
  while (sigtimedwait(&pipe_set, nullptr, &none) > 0) {
  }
  pthread_sigmask(SIG_SETMASK, &saved, nullptr);
}

std::size_t open_descriptors() {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

TEST(body_pipes, each_loop_sends_from_pipes_of_its_own_closed_with_its_copies) {
  const block b = make_block(3 * chunk + 100, true);
  io::pipe_copies ours;
  EXPECT_EQ(ours.of(nullptr), nullptr);
  const io::block_pipes* mine = ours.of(b.pipes);
  EXPECT_EQ(ours.of(b.pipes), mine);  // made once per loop
  const std::size_t before = open_descriptors();
  const io::block_pipes* theirs = nullptr;
  std::string got;
  {
    io::pipe_copies another_loop;
    theirs = another_loop.of(b.pipes);
    block from_theirs = b;  // the same file, sent from that loop's pipes
    from_theirs.pipes = theirs;
    tcp_pair t;
    io::splice_pipe p;
    got = send_all(p, from_theirs, t, 0, 65536);
  }
  EXPECT_NE(theirs, b.pipes);
  EXPECT_NE(theirs, mine);
  EXPECT_EQ(got, bytes_of(b));
  EXPECT_EQ(open_descriptors(), before);
}

TEST(body_pipes, a_block_of_more_than_a_few_mib_is_sent_from_its_shared_pipes) {
  const block b = make_block((std::size_t{4} << 20) + 4096, true, 4 * chunk);
  io::pipe_copies ours;
  EXPECT_EQ(ours.of(b.pipes), b.pipes);
  tcp_pair t;
  io::splice_pipe p;
  EXPECT_EQ(send_all(p, b, t, 0, 65536), bytes_of(b));
}

TEST(body_pipes, blocks_that_cannot_be_piped_are_refused) {
  const io::file_block b = make_block(3 * chunk, false).file;
  EXPECT_EQ(io::make_block_pipes(b, 1000), nullptr);  // not a multiple of the page size
  EXPECT_EQ(io::make_block_pipes(b, 0), nullptr);
  io::file_block no_file = b;
  no_file.fd = -1;
  EXPECT_EQ(io::make_block_pipes(no_file, chunk), nullptr);
  // More pipes than a block may take: sent with sendfile instead.
  EXPECT_EQ(io::make_block_pipes(make_block(65 * 4096, false).file, 4096), nullptr);
}

}  // namespace
