// The wire tests' support: the in-process servers and loops on the engine under test and their checks,
// the raw-socket client, the response framing helpers, and the probe of how a connection ended.
#include "wire.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <regex>
#include <thread>
#include <vector>

#include "io/body_pipes.hpp"
#include "io/event_loop.hpp"
#include "io/file_block.hpp"
#include "io/ring_engine.hpp"
#include "io/uring.hpp"
#include "server/fixed_body.hpp"
#include "server/out_queue.hpp"
#include "server/response_writer.hpp"
#include "server/router.hpp"
#include "server/server.hpp"

namespace wire {

io::engine engine_under_test() {
  const char* e = std::getenv("HELLOD_TEST_ENGINE");
  if (!e) return io::engine::automatic;
  if (std::string_view(e) == "epoll") return io::engine::epoll;
  if (std::string_view(e) == "io_uring") return io::engine::io_uring;
  std::fprintf(stderr, "HELLOD_TEST_ENGINE: unknown engine %s\n", e);
  std::abort();
}

namespace {

using clock_type = std::chrono::steady_clock;

// The event loops made here, each checked for its engine once it ran. Never destroyed, as the tests'
// servers never stop: every task they run stays reachable until the process ends.
struct made_loops {
  std::mutex mu;
  std::vector<std::unique_ptr<http::http_server>> servers;
  std::vector<std::unique_ptr<io::event_loop>> loops;
  std::size_t count = 0;  // the loops of `servers` and `loops`
};
made_loops& made = *new made_loops;

// The epoll instances (one per event loop, on either engine) and the io_uring instances this process holds.
struct open_instances {
  int epolls = 0;
  int rings = 0;
};
open_instances count_open_instances() {
  open_instances n;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const std::string target = std::filesystem::read_symlink(entry.path(), ec).string();
    n.epolls += target == "anon_inode:[eventpoll]";
    n.rings += target == "anon_inode:[io_uring]";
  }
  return n;
}

// Asked for io_uring where the kernel or a filter refuses it, every test of the run is skipped: the
// servers would run on epoll. The probe behind available() makes a small ring (the one io_uring_setup
// of a run on epoll is none: it is made only here, on io_uring), which also fails when this user's
// locked memory is used up at that moment.
// At the end, every event loop still open must be one of those made here: a loop made any other way
// (a server built directly, or a loop with the automatic engine) has had its engine checked by nobody,
// and a run on epoll holds no ring at all. Under ctest every test is a process of its own, so this
// speaks for the one test that ran.
class engine_check : public ::testing::Environment {
 public:
  void SetUp() override {
    if (engine_under_test() == io::engine::io_uring && !io::uring::available())
      GTEST_SKIP()
          << "io_uring is not available here (refused, too old, or no locked memory left for a ring)";
  }
  void TearDown() override {
    if (engine_under_test() == io::engine::automatic) return;
    const open_instances open = count_open_instances();
    std::size_t checked;
    {
      std::lock_guard<std::mutex> lock(made.mu);
      checked = made.count;
    }
    EXPECT_LE(static_cast<std::size_t>(open.epolls), checked)
        << "event loops made outside wire::start_server and wire::start_loop, whose engine nothing checked";
    if (engine_under_test() == io::engine::epoll) {
      EXPECT_EQ(open.rings, 0) << "io_uring instances open in a run on epoll";
    }
  }
};
[[maybe_unused]] const auto* const engine_check_registered =
    ::testing::AddGlobalTestEnvironment(new engine_check);

// Why the rings that the loops lack cannot be had at this moment, or "" when they can, and their lack
// is a fault. A loop made as the server makes its own decides; when it too has no ring, a ring of the
// loop's sizes set up here says why: ENOMEM is the locked-memory limit, which counts across all the
// processes of this user (parallel test processes share it) for a process without CAP_IPC_LOCK; EPERM
// or ENOSYS is a refusal, by a seccomp filter or kernel.io_uring_disabled. Any other failure, and any
// success, leaves the lack a fault.
std::string rings_refused_now() {
  const int before = count_open_instances().rings;
  if (std::unique_ptr<io::event_loop> loop;
      io::event_loop::make(io::engine::io_uring, loop).ok() && count_open_instances().rings > before)
    return "";
  // A ring of the loop's own sizes, set up directly: uring::available() keeps its first answer.
  const io::ring_tuning tuning;
  io::uring ring;
  io::status s = ring.setup(tuning.entries, tuning.completions);
  if (s.ok())
    s = ring.setup_buffers(tuning.receive_buffers, tuning.receive_buffer_size,
                           tuning.receive_buffers_at_first);
  if (s.code() == ENOMEM) {
    rlimit limit{};
    (void)getrlimit(RLIMIT_MEMLOCK, &limit);
    return s.text() + " (the locked-memory limit of " +
           (limit.rlim_cur == RLIM_INFINITY ? std::string("unlimited") : std::to_string(limit.rlim_cur)) +
           " bytes, which counts across this user's processes, is used up)";
  }
  if (s.code() == EPERM || s.code() == ENOSYS) return s.text() + " (io_uring is refused here)";
  return "";
}

// GTEST_SKIP() returns from the function it is in: this one, so that the callers can return a value.
// The test goes on after it but is reported skipped unless it fails.
void skip_test(const std::string& why) { GTEST_SKIP() << why; }

// The engines of loops that have started, once each has settled its own on its thread; empty (the
// test failed) when one has not within the wait.
std::vector<io::engine> settled(const std::function<std::vector<io::engine>()>& engines) {
  const auto deadline = clock_type::now() + 20s;
  for (;;) {
    std::vector<io::engine> now = engines();
    if (std::none_of(now.begin(), now.end(), [](io::engine e) { return e == io::engine::automatic; }))
      return now;
    if (clock_type::now() > deadline) {
      ADD_FAILURE() << "the event loops did not start within 20 s";
      return {};
    }
    std::this_thread::sleep_for(1ms);
  }
}

std::string engines_text(const std::vector<io::engine>& engines) {
  std::string s;
  for (io::engine e : engines) s += std::string(s.empty() ? "" : "/") + io::engine_name(e);
  return s;
}

// What a start on the engine under test came to.
struct start_result {
  bool on_engine = false;  // every loop runs on the engine under test
  std::string skipped;     // otherwise, when the test was skipped: why
};

// Calls `attempt`, which starts loops and returns their settled engines (empty when they could not
// start, the test having failed), until the loops run on the engine under test. Loops on another engine
// fail the test, but for io_uring rings that cannot be had at this moment, which skip it. Other processes
// of this user take and free locked memory at any time (a closed ring's is freed a little after the
// close), so when a loop made just after has its ring, another attempt is made: loops without rings three
// times in a row, with the probe's ring made each time, are a fault. Unset, the engine is the loops' own
// choice, but one for all of them. Attempts that came to nothing go on running, with nothing to serve.
start_result start_on_engine(const char* what, const std::function<std::vector<io::engine>()>& attempt) {
  const io::engine want = engine_under_test();
  for (int n = 1;; ++n) {
    const std::vector<io::engine> engines = attempt();
    if (engines.empty()) return {};
    const auto all = [&engines](io::engine e) {
      return std::all_of(engines.begin(), engines.end(), [e](io::engine x) { return x == e; });
    };
    if (want == io::engine::automatic ? all(engines.front()) : all(want)) return {true, ""};
    if (want != io::engine::io_uring) {
      ADD_FAILURE() << what << " asked for " << io::engine_name(want) << " runs on " << engines_text(engines);
      return {};
    }
    if (const std::string refused = rings_refused_now(); !refused.empty()) {
      start_result r;
      r.skipped = std::string(what) + " on " + engines_text(engines) + ": " + refused;
      skip_test(r.skipped);
      return r;
    }
    std::fprintf(stderr, "%s %d on %s, though a loop made just after has its ring\n", what, n,
                 engines_text(engines).c_str());
    if (n == 3) {
      ADD_FAILURE() << what << " on " << engines_text(engines) << " three times in a row";
      return {};
    }
  }
}

// A server that serves for the life of the process, on the engine under test or (the result says) not.
http::http_server* start_checked_server(const http::router& routes, unsigned loops,
                                        const io::ring_tuning& ring, start_result& result) {
  http::http_server* server = nullptr;
  result = start_on_engine("a server", [&]() -> std::vector<io::engine> {
    auto owned = std::make_unique<http::http_server>(routes, loops, engine_under_test(), ring);
    if (io::status s = owned->listen("127.0.0.1:0"); !s.ok()) {
      ADD_FAILURE() << s.text();
      return {};
    }
    server = owned.get();
    {
      std::lock_guard<std::mutex> lock(made.mu);
      made.count += server->engine_per_loop().size();
      made.servers.push_back(std::move(owned));
    }
    std::thread([server] { (void)server->serve(); }).detach();
    return settled([server] { return server->engine_per_loop(); });
  });
  return result.on_engine || !result.skipped.empty() ? server : nullptr;
}

// The wire tests' rings hand every send to the ring, even on the quiet loop turns that send straight
// to the socket when serving: those sends are the epoll engine's own, tested there, and the ring's
// path (the held bytes, their send and its completion, closes and shutdowns behind them) is this
// engine's to test. Servers made with the default tuning (the loop-split and slow-peer tests) mix both.
io::ring_tuning ring_sends_always() {
  io::ring_tuning tuning;
  tuning.direct_send_below = 0;
  return tuning;
}

// Handlers are plain function pointers, so each server gets its body through a slot of its own.
constexpr int max_servers = 16;
http::fixed_body server_bodies[max_servers];

template <int I>
void body_handler(http::response_writer& w, const http::request&) {
  (void)w.write_body(server_bodies[I]);
}

template <int... I>
constexpr auto make_handlers(std::integer_sequence<int, I...>) {
  return std::array<http::handler_fn, sizeof...(I)>{&body_handler<I>...};
}
constexpr auto handlers = make_handlers(std::make_integer_sequence<int, max_servers>{});

struct running_server {
  std::string body;
  http::router routes;
  std::uint16_t port = 0;
  std::string skipped;  // asked for io_uring: why its loops run without their rings, if they do
};

std::mutex servers_mu;
// Never destroyed, as the servers that use their routes never stop.
auto& servers = *new std::map<std::string, std::unique_ptr<running_server>, std::less<>>;

}  // namespace

http::http_server* start_server(const http::router& routes, unsigned loops, const io::ring_tuning& ring) {
  start_result result;
  http::http_server* server = start_checked_server(routes, loops, ring, result);
  return result.on_engine ? server : nullptr;
}

io::event_loop* start_loop(std::function<void(io::event_loop&)> start, const io::ring_tuning& ring) {
  io::event_loop* loop = nullptr;
  // `start` runs only on the loop that is kept: each loop's thread waits for the verdict on its engine.
  std::shared_ptr<std::promise<bool>> verdict;
  const start_result result = start_on_engine("a loop", [&]() -> std::vector<io::engine> {
    std::unique_ptr<io::event_loop> owned;
    if (io::status s = io::event_loop::make(engine_under_test(), owned, ring); !s.ok()) {
      ADD_FAILURE() << s.text();
      return {};
    }
    if (verdict) verdict->set_value(false);
    verdict = std::make_shared<std::promise<bool>>();
    loop = owned.get();
    {
      std::lock_guard<std::mutex> lock(made.mu);
      ++made.count;
      made.loops.push_back(std::move(owned));
    }
    std::thread([loop, start, go = verdict->get_future().share()] {
      loop->run([&](io::event_loop& l) {
        if (go.get()) start(l);
      });
    }).detach();
    return settled([loop] { return std::vector<io::engine>{loop->running_engine()}; });
  });
  if (verdict) verdict->set_value(result.on_engine);
  return result.on_engine ? loop : nullptr;
}

std::uint16_t server_port(std::string_view body) {
  std::lock_guard<std::mutex> lock(servers_mu);
  if (auto it = servers.find(body); it != servers.end()) {
    if (!it->second->skipped.empty()) skip_test(it->second->skipped);
    return it->second->port;
  }
  int slot = static_cast<int>(servers.size());
  if (slot >= max_servers) {
    ADD_FAILURE() << "too many distinct test servers";
    return 0;
  }
  auto rs = std::make_unique<running_server>();
  rs->body.assign(body);
  server_bodies[slot] = http::describe_fixed_body(rs->body);
  // Large bodies live in a piped file block, as the server's own random body does, so the path it
  // sends them by (the pipes, or sendfile where none are left) is what the tests see.
  if (body.size() >= http::out_queue::sendfile_limit) {
    io::file_block block;
    if (io::make_file_block(body.size(), block).ok()) {
      std::memcpy(block.data, body.data(), body.size());
      io::seal(block);
      server_bodies[slot] =
          http::describe_fixed_body({block.data, block.size}, block.fd, io::make_block_pipes(block));
    }
  }
  rs->routes.handle("/", handlers[slot], http::answers::same_for_same_request);
  // A server skipped for want of rings still serves (on epoll) the tests that use its body, each
  // reported skipped.
  start_result result;
  http::http_server* server = start_checked_server(rs->routes, 2, ring_sends_always(), result);
  if (!server) return 0;
  rs->skipped = result.skipped;
  rs->port = server->port();
  std::uint16_t port = rs->port;
  servers.emplace(rs->body, std::move(rs));
  return port;
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

client::client(std::uint16_t port) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
    ADD_FAILURE() << "connect: " << std::strerror(errno);
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

client::~client() {
  if (fd_ >= 0) ::close(fd_);
}

bool client::try_send(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

void client::send(std::string_view bytes) {
  if (!try_send(bytes)) ADD_FAILURE() << "send: " << std::strerror(errno);
}

void client::shutdown_write() { ::shutdown(fd_, SHUT_WR); }

bool client::fill(std::chrono::milliseconds timeout) {
  if (eof_) return false;
  auto deadline = clock_type::now() + timeout;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()));
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n > 0) {
      buf_.append(tmp, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    eof_ = true;  // end of stream, or a reset: nothing more will come
    return false;
  }
}

std::string client::read_exact(std::size_t n, std::chrono::milliseconds timeout) {
  auto deadline = clock_type::now() + timeout;
  while (buf_.size() < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    if (left.count() <= 0 || !fill(left)) {
      ADD_FAILURE() << "wanted " << n << " bytes, got " << buf_.size();
      std::string got = std::move(buf_);
      buf_.clear();
      return got;
    }
  }
  std::string out = buf_.substr(0, n);
  buf_.erase(0, n);
  return out;
}

std::string client::read_until_close(std::chrono::milliseconds timeout) {
  auto deadline = clock_type::now() + timeout;
  while (!eof_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    if (left.count() <= 0) {
      ADD_FAILURE() << "the connection did not close";
      break;
    }
    fill(left);
  }
  std::string out = std::move(buf_);
  buf_.clear();
  return out;
}

std::string client::read_head(std::chrono::milliseconds timeout) {
  auto deadline = clock_type::now() + timeout;
  for (;;) {
    std::size_t end = buf_.find("\r\n\r\n");
    if (end != std::string::npos) {
      std::string head = buf_.substr(0, end + 4);
      buf_.erase(0, end + 4);
      return head;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    if (left.count() <= 0 || !fill(left)) {
      ADD_FAILURE() << "no complete response head; got: " << buf_;
      std::string got = std::move(buf_);
      buf_.clear();
      return got;
    }
  }
}

std::string client::read_response(bool no_body, std::chrono::milliseconds timeout) {
  std::string head = read_head(timeout);
  if (no_body) return head;
  std::smatch m;
  static const std::regex length_re("\r\nContent-Length: ([0-9]+)\r\n", std::regex::icase);
  if (std::regex_search(head, m, length_re)) return head + read_exact(std::stoul(m[1].str()), timeout);
  if (head.find("\r\nTransfer-Encoding: chunked\r\n") != std::string::npos) {
    std::string body;
    for (;;) {
      std::string line;
      while (line.size() < 2 || line.compare(line.size() - 2, 2, "\r\n") != 0) line += read_exact(1, timeout);
      body += line;
      std::size_t size = std::stoul(line, nullptr, 16);
      if (size == 0) {
        body += read_exact(2, timeout);
        return head + body;
      }
      body += read_exact(size + 2, timeout);
    }
  }
  return head + read_until_close(timeout);
}

bool client::quiet_for(std::chrono::milliseconds wait) {
  if (!buf_.empty()) return false;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(wait.count())) == 0;
}

const char* to_string(end_kind k) {
  switch (k) {
    case end_kind::open:
      return "open";
    case end_kind::closed_at_once:
      return "closed at once";
    case end_kind::lingering:
      return "lingering close";
    case end_kind::other:
      return "other";
  }
  return "?";
}

namespace {

// Milliseconds since the socket last received data, and since it last sent data.
struct data_ages {
  std::chrono::milliseconds received{0};
  std::chrono::milliseconds sent{0};
};

data_ages last_data_ages(int fd) {
  tcp_info info{};
  socklen_t len = sizeof info;
  if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return {};
  using std::chrono::milliseconds;
  return {milliseconds(info.tcpi_last_data_recv), milliseconds(info.tcpi_last_data_sent)};
}

// Sends one probe byte and tells whether the peer's socket is gone: the send fails, or the reset
// the byte draws (at once, over loopback) has arrived. A full send buffer proves nothing either way.
bool peer_closed(int fd) {
  if (::send(fd, "x", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 && errno != EAGAIN && errno != EWOULDBLOCK)
    return true;
  pollfd p{fd, 0, 0};
  return ::poll(&p, 1, 5) > 0 && (p.revents & (POLLHUP | POLLERR)) != 0;
}

}  // namespace

end_kind observe_end(client& c, std::string* extra, std::chrono::milliseconds wait_for_eof) {
  auto deadline = clock_type::now() + wait_for_eof;
  while (!c.eof_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
    if (left.count() <= 0) break;
    c.fill(left);
  }
  if (extra) extra->append(c.buf_);
  c.buf_.clear();
  if (!c.eof_) return end_kind::open;
  // After the end of stream, a closed socket answers our bytes with a reset; one that only shut its
  // sending side takes them silently until it closes. Times count from the kernel's own record of
  // the last data, so a client that is slow to look (a loaded machine) does not shift them. A close
  // at once follows the last data in either direction: the server may end the connection on the
  // client's bytes (a body it read) long after its own reply went out. The lingering delay starts
  // when the server shuts its side, which is at or after its last data; bytes the client sends
  // meanwhile (a body still on its way) do not move it, so only received data counts there.
  // A server that ends at once may still shut its sending side just before it closes: a close that
  // follows the end of stream by far less than a lingering delay is a close at once.
  const data_ages ages = last_data_ages(c.fd_);  // before the probe byte, which is data sent
  if (peer_closed(c.fd_))
    return std::min(ages.received, ages.sent) < 350ms ? end_kind::closed_at_once : end_kind::other;
  auto t0 = clock_type::now();
  for (;;) {
    std::this_thread::sleep_for(20ms);
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(clock_type::now() - t0);
    if (elapsed > 2000ms) return end_kind::other;
    if (peer_closed(c.fd_)) {
      // Soon after the end of stream: the server shut its side just before it closed.
      if (elapsed < 100ms && std::min(ages.received, ages.sent) + elapsed < 350ms)
        return end_kind::closed_at_once;
      // The lingering delay counts from the server's last data: the client may still be sending.
      auto total = ages.received + elapsed;
      return total >= 350ms && total <= 1200ms ? end_kind::lingering : end_kind::other;
    }
  }
}

std::string mask_date(std::string_view response) {
  static const std::regex date_re(
      "\r\nDate: (Mon|Tue|Wed|Thu|Fri|Sat|Sun), [0-9]{2} (Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) "
      "[0-9]{4} [0-9]{2}:[0-9]{2}:[0-9]{2} GMT\r\n");
  return std::regex_replace(std::string(response), date_re, "\r\nDate: <DATE>\r\n");
}

std::string hello_reply(std::string_view status_line, std::string_view connection, bool with_body) {
  std::string r(status_line);
  r += "\r\nDate: <DATE>\r\nContent-Length: 12\r\nContent-Type: text/plain; charset=utf-8\r\n";
  r += connection;
  r += "\r\n";
  if (with_body) r += "Hello,World!";
  return r;
}

std::string hex(std::size_t n, bool upper) {
  char buf[32];
  std::snprintf(buf, sizeof buf, upper ? "%zX" : "%zx", n);
  return buf;
}

std::string read_like(client& c, const std::string& expected) {
  std::size_t n = expected.size();
  for (std::size_t at = expected.find("<DATE>"); at != std::string::npos;
       at = expected.find("<DATE>", at + 1))
    n += date_width - 6;
  return mask_date(c.read_exact(n));
}

void expect_bytes(const std::string& got, const std::string& wanted) {
  EXPECT_TRUE(got == wanted) << "got (" << got.size() << " bytes):\n"
                             << got.substr(0, 400) << "\nwanted (" << wanted.size() << " bytes):\n"
                             << wanted.substr(0, 400);
}

void expect_end(client& c, end_kind how) {
  if (how == end_kind::open) {
    c.send(good_get);
    expect_bytes(read_like(c, served_11), served_11);
    return;
  }
  std::string extra;
  EXPECT_STREQ(to_string(observe_end(c, &extra)), to_string(how));
  EXPECT_EQ(extra, "");
}

}  // namespace wire
