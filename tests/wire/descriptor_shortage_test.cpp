// Several loops racing for the last descriptors of the process. The test holds every descriptor
// number below a lowered limit, so that each accept fails with "too many open files" while
// connections wait, and frees one number at a time, so that exactly one accept succeeds, taken by
// whichever loop tries first while the others fail beside it. The back-off lines logged meanwhile
// must be the single-loop sequence: 5ms doubling to 1s while failures follow each other, and 5ms
// again after each success, whichever loop's it was and however its accept overlapped the others'
// failures.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

#include "server/response_writer.hpp"
#include "server/router.hpp"
#include "server/server.hpp"
#include "wire.hpp"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

constexpr std::string_view hello = "Hello,World!";
void hello_handler(http::response_writer& w, const http::request&) { (void)w.write_body(hello); }

// Waits for `done`, checking every millisecond, for at most `limit`.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  const auto deadline = clock_type::now() + limit;
  while (!done()) {
    if (clock_type::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

// Standard error for the life of the object is a pipe, read by a thread that passes every byte on to
// the standard error the process had and keeps the accept back-off lines, by the port of their
// listener. The logger writes to fd 2 whenever it writes, so the servers' lines come here.
class stderr_capture {
 public:
  stderr_capture() {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return;
    saved_ = ::fcntl(2, F_DUPFD_CLOEXEC, 3);
    if (saved_ < 0 || ::dup2(p[1], 2) < 0) {
      ::close(p[0]);
      ::close(p[1]);
      return;
    }
    ::close(p[1]);
    read_end_ = p[0];
    reader_ = std::thread([this] { read_all(); });
  }
  ~stderr_capture() {
    if (read_end_ < 0) return;
    ::dup2(saved_, 2);  // the pipe's last write end: its reader sees the end
    reader_.join();
    ::close(read_end_);
    ::close(saved_);
  }
  stderr_capture(const stderr_capture&) = delete;
  stderr_capture& operator=(const stderr_capture&) = delete;

  bool ok() const { return read_end_ >= 0; }

  // The delays of the back-off lines logged so far for the listener on `port` ("5ms", ... "1s"); a line
  // for it in any other form is kept whole, for the comparison to show.
  std::vector<std::string> delays(std::uint16_t port) {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<std::string> out;
    for (const auto& [p, delay] : lines_)
      if (p == port) out.push_back(delay);
    return out;
  }

 private:
  void read_all() {
    std::string pending;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::read(read_end_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      (void)!::write(saved_, buf, static_cast<std::size_t>(n));
      pending.append(buf, static_cast<std::size_t>(n));
      for (std::size_t end; (end = pending.find('\n')) != std::string::npos; pending.erase(0, end + 1))
        keep(pending.substr(0, end));
    }
  }
  // Parsed by hand: while descriptors are short, the sanitizers cannot check the virtual calls a
  // std::regex makes (their check of the object's memory needs a pipe), and report them as faults.
  void keep(std::string_view line) {
    constexpr std::string_view listener = "http: Accept error: accept tcp 127.0.0.1:";
    constexpr std::string_view shortage = ": accept4: too many open files; retrying in ";
    const std::size_t at = line.find(listener);
    if (at == std::string_view::npos) return;
    std::string_view rest = line.substr(at + listener.size());
    const std::size_t digits = rest.find_first_not_of("0123456789");
    if (digits == 0 || digits == std::string_view::npos) return;
    const auto port = static_cast<std::uint16_t>(std::stoul(std::string(rest.substr(0, digits))));
    rest.remove_prefix(digits);
    std::lock_guard<std::mutex> lock(mu_);
    if (rest.starts_with(shortage))
      lines_.emplace_back(port, std::string(rest.substr(shortage.size())));
    else
      lines_.emplace_back(port, std::string(line));
  }

  int saved_ = -1;
  int read_end_ = -1;
  std::thread reader_;
  std::mutex mu_;
  std::vector<std::pair<std::uint16_t, std::string>> lines_;
};

// While it lives, every descriptor number below the soft open-file limit is taken: the limit is
// lowered to a little above the highest open descriptor and every free number below it is held, so
// the process can make no descriptor until free_one() gives one of them back (at least `room` can be).
class descriptor_shortage {
 public:
  explicit descriptor_shortage(int room) {
    if (getrlimit(RLIMIT_NOFILE, &saved_) != 0) return;
    const int source = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (source < 0) return;
    held_.push_back(source);
    int highest = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
      highest = std::max(highest, std::stoi(entry.path().filename().string()));
    rlimit lowered = saved_;
    lowered.rlim_cur = static_cast<rlim_t>(highest + 1 + room);
    if (setrlimit(RLIMIT_NOFILE, &lowered) != 0) return;
    lowered_ = true;
    for (;;) {
      const int fd = ::fcntl(source, F_DUPFD_CLOEXEC, 0);
      if (fd < 0) {
        full_ = errno == EMFILE;
        break;
      }
      held_.push_back(fd);
    }
  }
  ~descriptor_shortage() {
    if (lowered_) (void)setrlimit(RLIMIT_NOFILE, &saved_);
    for (int fd : held_) ::close(fd);
  }
  descriptor_shortage(const descriptor_shortage&) = delete;
  descriptor_shortage& operator=(const descriptor_shortage&) = delete;

  // Whether every number below the limit is taken.
  bool full() const { return full_; }

  // Lets one more descriptor be made.
  void free_one() {
    if (held_.size() < 2) return;  // the first is the one the others copy
    ::close(held_.back());
    held_.pop_back();
  }

 private:
  rlimit saved_{};
  bool lowered_ = false;
  bool full_ = false;
  std::vector<int> held_;
};

// The sockets this process holds.
int open_sockets() {
  int n = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    n += std::filesystem::read_symlink(entry.path(), ec).string().starts_with("socket:");
  }
  return n;
}

// A client socket made before the shortage, so that connecting takes no descriptor.
struct early_client {
  int fd = -1;
  bool served = false;
  early_client() { fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0); }
  ~early_client() {
    if (fd >= 0) ::close(fd);
  }
  early_client(const early_client&) = delete;
  early_client& operator=(const early_client&) = delete;

  // "" when it could; otherwise what failed.
  std::string connect_and_ask(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The kernel completes the handshake for the listener's queue, accepted or not.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0)
      return std::string("connect: ") + std::strerror(errno);
    const std::string& get = wire::good_get;
    const ssize_t sent = ::send(fd, get.data(), get.size(), MSG_NOSIGNAL);
    if (sent != static_cast<ssize_t>(get.size()))
      return "send: " + (sent < 0 ? std::string(std::strerror(errno)) : std::to_string(sent) + " bytes");
    return "";
  }

  // Waits for the whole default response, for at most `limit`; what came is kept in `got`.
  // Compared (with Date masked, which takes a std::regex) once descriptors are back.
  void wait_for_response(std::chrono::milliseconds limit) {
    const std::size_t want = wire::served_11.size() - std::string_view("<DATE>").size() + wire::date_width;
    const auto deadline = clock_type::now() + limit;
    while (got.size() < want) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[512];
      const ssize_t n = ::recv(fd, buf, std::min(sizeof buf, want - got.size()), 0);
      if (n <= 0) break;
      got.append(buf, static_cast<std::size_t>(n));
    }
    served = got.size() == want;
  }
  std::string got;
};

// The runs of a logged sequence: each starts at "5ms". Empty when a line is not a step of the
// single-loop sequence (the first "5ms", each next one "5ms" or the double of the one before it, up to
// "1s"); `why` says which.
std::vector<std::vector<std::string>> runs_of(const std::vector<std::string>& delays, std::string& why) {
  std::vector<std::vector<std::string>> runs;
  for (std::size_t i = 0; i < delays.size(); ++i) {
    const std::string& d = delays[i];
    if (d == "5ms") {
      runs.emplace_back();
    } else {
      const std::string& before = i == 0 ? "" : delays[i - 1];
      const long doubled = before.empty()   ? 0
                           : before == "1s" ? 1000
                                            : std::min(2 * std::stol(before), 1000L);
      const std::string expected = doubled >= 1000 ? "1s" : std::to_string(doubled) + "ms";
      if (before.empty() || d != expected) {
        why = "line " + std::to_string(i + 1) + " logs " + d + (before.empty() ? "" : " after " + before);
        return {};
      }
    }
    runs.back().push_back(d);
  }
  return runs;
}

std::string joined(const std::vector<std::string>& delays) {
  return std::accumulate(delays.begin(), delays.end(), std::string(),
                         [](std::string a, const std::string& b) { return a.empty() ? b : a + " " + b; });
}

// One shortage on a fresh server of `loops` loops. `spare` descriptors are left free, and connections
// queue up: the first `spare` are accepted while other loops may already fail beside them, and the
// first run of failures goes on until it has `first_run` lines. Then `frees` descriptors are freed one
// at a time, each once the sequence has started again after the success before it. Every freed
// descriptor is one success, followed by failures (connections still wait), so without spare
// descriptors the sequence has exactly frees + 1 runs. With them, a spare descriptor's success may
// also come after a failure: a loop whose accept finds nothing yet holds a descriptor while it looks,
// so another loop's accept can fail beside it, and a connection that comes a moment later takes the
// descriptor after that failure. So each spare descriptor may start one more run, and no more.
void shortage_round(stderr_capture& log, unsigned loops, int spare, int frees, std::size_t first_run) {
  static const auto* routes = [] {
    auto* r = new http::router;
    r->handle("/", hello_handler);
    return r;
  }();
  http::http_server* server = wire::start_server(*routes, loops);
  if (!server) return;
  const std::uint16_t port = server->port();
  const int sockets_before = open_sockets();
  std::vector<std::unique_ptr<early_client>> clients;
  for (int i = 0; i < spare + frees + 3; ++i) clients.push_back(std::make_unique<early_client>());
  bool full = true;
  // What went wrong while descriptors were short, reported once they are back: a failure's message is
  // built in a string stream, whose virtual calls the sanitizers cannot check meanwhile.
  const std::string fault = [&]() -> std::string {
    descriptor_shortage shortage(spare + frees);
    if (!(full = shortage.full())) return "";
    for (int i = 0; i < spare; ++i) shortage.free_one();
    for (std::size_t i = 0; i < clients.size(); ++i)
      if (std::string failed = clients[i]->connect_and_ask(port); !failed.empty())
        return "client " + std::to_string(i + 1) + ": " + failed;
    for (int i = 0; i < spare; ++i) {
      clients[static_cast<std::size_t>(i)]->wait_for_response(10s);
      if (!clients[static_cast<std::size_t>(i)]->served)
        return "spare descriptor " + std::to_string(i + 1) + " taken by no connection";
    }
    if (!wait_until([&] { return log.delays(port).size() >= first_run; }))
      return "fewer than " + std::to_string(first_run) + " lines: " + joined(log.delays(port));
    std::string why;
    for (int i = 0; i < frees; ++i) {
      const std::string freed = "descriptor " + std::to_string(i + 1) + " freed: ";
      const std::size_t runs_before = runs_of(log.delays(port), why).size();
      shortage.free_one();
      // The listener's queue is first in, first out: the freed descriptor takes the oldest connection.
      early_client& oldest = *clients[static_cast<std::size_t>(spare + i)];
      oldest.wait_for_response(10s);
      if (!oldest.served) return freed + "no response, " + std::to_string(oldest.got.size()) + " bytes";
      if (!wait_until([&] {
            const auto runs = runs_of(log.delays(port), why);
            return !why.empty() || (runs.size() > runs_before && runs.back().size() >= 2);
          }))
        return freed + "no new run after the success; logged: " + joined(log.delays(port));
      if (!why.empty()) return freed + why + "; logged: " + joined(log.delays(port));
    }
    const std::size_t runs = runs_of(log.delays(port), why).size();
    if (!why.empty() || runs < static_cast<std::size_t>(frees + 1) ||
        runs > static_cast<std::size_t>(frees + 1 + spare))
      return std::to_string(runs) + " runs, for " + std::to_string(frees) + " descriptors freed and " +
             std::to_string(spare) + " to spare; logged: " + joined(log.delays(port));
    return "";
  }();
  if (!full) GTEST_SKIP() << "the open-file limit could not be lowered to the descriptors in use";
  EXPECT_EQ(fault, "");
  // Descriptors to spare again: the waiting connections are served, and all of them closed by the
  // server before the next round, so that no close of this server's frees a descriptor in it. A ring
  // closes a socket after its connection has ended, so what counts is the sockets still open.
  for (auto& c : clients) {
    if (!c->served) c->wait_for_response(10s);
    wire::expect_bytes(wire::mask_date(c->got), wire::served_11);
  }
  clients.clear();
  EXPECT_TRUE(wait_until([sockets_before] { return open_sockets() == sockets_before; }))
      << open_sockets() << " sockets open, " << sockets_before << " before the round";
}

TEST(descriptor_shortage, loops_racing_for_the_last_descriptors_log_the_single_loop_sequence) {
  stderr_capture log;
  if (!log.ok()) GTEST_SKIP() << "standard error could not be captured: " << std::strerror(errno);
  // The first round runs its first failures up to the ceiling: 5ms ... 640ms, then 1s twice.
  {
    SCOPED_TRACE("round 1, up to 1s");
    shortage_round(log, 4, 0, 3, 10);
  }
  for (int round = 2; round <= 12 && !HasFailure() && !IsSkipped(); ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    shortage_round(log, round % 2 ? 3 : 4, round % 3, 6, 2);
  }
}

}  // namespace
