// Load and integrity over loopback: many concurrent connections send a random mix of requests
// (GET, HEAD, POST with sized and chunked bodies, HTTP/1.0 and 1.1), pipelined at random depths and
// split at random byte offsets, to three servers with distinct bodies; every response is checked
// byte for byte and in order, and nothing may come after the last one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "wire.hpp"

namespace {

using namespace std::chrono_literals;
using clock_type = std::chrono::steady_clock;

// Any single wait longer than this is a fault (a lost or stuck response), not slowness.
constexpr auto io_wait = 20s;
constexpr std::string_view date_mark = "<DATE>";

struct target_server {
  std::string body;
  std::string content_type;
  std::uint16_t port = 0;
  bool small() const { return body.size() <= 2048; }  // fits the response buffer: Content-Length
};

// One request of a plan with the response it must get, split into the head (Date masked) and the
// bytes after it, so a 300 KB body is compared with memcmp instead of through a text mask.
struct exchange {
  std::string request;
  std::string head;
  std::string tail;
  bool closes = false;  // the server ends the connection after this response
};

struct totals {
  std::atomic<long> requests{0};
  std::atomic<long> connections{0};
  std::atomic<long> bytes_in{0};
  std::atomic<long> bytes_out{0};
  std::atomic<long> pieces{0};
  std::atomic<long> closing_ends{0};
  std::atomic<long> failures{0};
  std::atomic<long> per_server[3]{};
};

using wire::hex;

// Printable form of wire bytes for failure messages, cut to `limit` bytes.
std::string shown(std::string_view s, std::size_t limit = 400) {
  std::string out;
  for (std::size_t i = 0; i < s.size() && i < limit; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n\n";
    else if (c >= 0x20 && c < 0x7f)
      out += static_cast<char>(c);
    else
      out += "\\x" + hex(c, false);
  }
  if (s.size() > limit) out += "...(" + std::to_string(s.size()) + " bytes)";
  return out;
}

// A client socket that keeps draining what the server sends while it writes, so deep pipelines with
// large responses can never deadlock on full socket buffers.
class peer {
 public:
  explicit peer(std::uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    ::fcntl(fd_, F_SETFL, O_NONBLOCK);
  }
  ~peer() {
    if (fd_ >= 0) ::close(fd_);
  }
  peer(const peer&) = delete;
  peer& operator=(const peer&) = delete;

  bool ok() const { return ok_; }
  bool eof() const { return eof_; }
  std::string& in() { return in_; }

  // Sends every byte, reading meanwhile; false on a send error or time-out.
  bool send_all(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n > 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      pollfd p{fd_, POLLOUT | POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(std::chrono::milliseconds(io_wait).count())) <= 0) return false;
      // What the server sends meanwhile is kept for the reader. No request of a plan follows one
      // that ends the connection, so an end of stream while sending is already a fault.
      if (p.revents & POLLIN) (void)fill_once();
      if (eof_) return false;
    }
    return true;
  }

  // Waits for more bytes; false on end of stream, error or time-out.
  bool fill() {
    auto deadline = clock_type::now() + io_wait;
    for (;;) {
      if (eof_) return false;
      if (fill_once()) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - clock_type::now());
      if (left.count() <= 0) return false;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return false;
    }
  }

  void shutdown_write() { ::shutdown(fd_, SHUT_WR); }

 private:
  // One non-blocking read: true when bytes came.
  bool fill_once() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n > 0) {
      in_.append(tmp, static_cast<std::size_t>(n));
      return true;
    }
    if (n == 0 || (errno != EAGAIN && errno != EINTR)) eof_ = true;
    return false;
  }
  int fd_ = -1;
  bool ok_ = false;
  bool eof_ = false;
  std::string in_;
};

struct request_kind {
  std::string method;  // GET, HEAD or POST
  bool http10 = false;
  bool keep_alive = false;  // HTTP/1.0 "Connection: keep-alive"
  bool close = false;       // HTTP/1.1 "Connection: close"
};

// Whether the server keeps the connection after answering `k` with the body of `s`.
bool persists(const request_kind& k, const target_server& s) {
  if (k.http10) return k.keep_alive && (k.method == "HEAD" || s.small());
  return !k.close;
}

// The exact response to `k` (Date masked): status line, Date, Content-Length for a body that fits
// the response buffer, Content-Type, Connection as the version and the request ask, chunked framing
// for a large body to HTTP/1.1, an unframed large body (ended by the close) to HTTP/1.0.
void expect_response(const request_kind& k, const target_server& s, exchange& x) {
  const bool head_only = k.method == "HEAD";
  x.head = k.http10 ? "HTTP/1.0 200 OK\r\n" : "HTTP/1.1 200 OK\r\n";
  x.head += "Date: <DATE>\r\n";
  if (s.small()) x.head += "Content-Length: " + std::to_string(s.body.size()) + "\r\n";
  x.head += "Content-Type: " + s.content_type + "\r\n";
  x.closes = !persists(k, s);
  if (k.http10 && !x.closes) x.head += "Connection: keep-alive\r\n";
  if (!k.http10 && k.close) x.head += "Connection: close\r\n";
  const bool chunked = !k.http10 && !s.small() && !head_only;
  if (chunked) x.head += "Transfer-Encoding: chunked\r\n";
  x.head += "\r\n";
  x.tail.clear();
  if (head_only) return;
  if (chunked) {
    x.tail = hex(s.body.size(), false) + "\r\n" + s.body + "\r\n0\r\n\r\n";
  } else {
    x.tail = s.body;
  }
}

class plan_maker {
 public:
  plan_maker(std::mt19937& gen, int conn_id) : gen_(gen), conn_id_(conn_id) {}

  // The requests of one connection: only its last one may end the connection.
  std::vector<exchange> make(const target_server& s, int count) {
    std::vector<exchange> plan;
    for (int i = 0; i < count; ++i) {
      const bool last = i + 1 == count;
      request_kind k;
      do {
        k = pick_kind(last);
      } while (!last && !persists(k, s));
      exchange x;
      x.request = request_bytes(k, i, last);
      expect_response(k, s, x);
      plan.push_back(std::move(x));
    }
    return plan;
  }

 private:
  int roll(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen_); }
  bool chance(int percent) { return roll(1, 100) <= percent; }

  request_kind pick_kind(bool last) {
    request_kind k;
    static const char* methods[] = {"GET", "GET", "HEAD", "POST", "POST"};
    k.method = methods[roll(0, 4)];
    k.http10 = chance(35);
    if (k.http10) {
      k.keep_alive = !last || chance(60);
    } else {
      k.close = last && chance(40);
    }
    // A request that ends the connection carries no body: the server closes without reading an
    // unread body, and the unread bytes would make the close a reset that can eat the response.
    if (last && k.method == "POST" && (k.http10 ? !k.keep_alive : k.close)) k.method = "GET";
    return k;
  }

  std::string request_bytes(const request_kind& k, int index, bool last) {
    const char* eol = chance(10) ? "\n" : "\r\n";
    std::string r = k.method + " /conn/" + std::to_string(conn_id_) + "/req/" + std::to_string(index) +
                    "?n=" + std::to_string(roll(0, 99999)) + (k.http10 ? " HTTP/1.0" : " HTTP/1.1") + eol;
    if (!k.http10 || chance(50)) r += std::string("Host: 127.0.0.1") + eol;
    if (chance(50)) r += std::string("User-Agent: integrity-test/1") + eol;
    if (chance(30)) r += std::string("Accept: */*") + eol;
    if (k.http10 && k.keep_alive)
      r += std::string(chance(50) ? "Connection: keep-alive" : "Connection: Keep-Alive") + eol;
    if (!k.http10 && k.close) r += std::string("Connection: close") + eol;
    if (!k.http10 && !k.close && chance(15)) r += std::string("Connection: keep-alive") + eol;
    std::string body;
    if (k.method == "POST") {
      // Chunked coding only on HTTP/1.1: HTTP/1.0 ignores Transfer-Encoding.
      if (!k.http10 && chance(50)) {
        r += std::string("Transfer-Encoding: chunked") + eol;
        body = chunked_body();
      } else {
        std::string data = wire::random_bytes(static_cast<std::size_t>(body_size(3000)),
                                              static_cast<unsigned>(roll(1, 1 << 30)));
        r += "Content-Length: " + std::to_string(data.size()) + eol;
        body = std::move(data);
      }
    }
    r += eol;
    r += body;
    // Some clients end a POST body with an extra CR LF; the server skips it before the next head.
    if (k.method == "POST" && !last && chance(10)) r += "\r\n";
    return r;
  }

  // Mostly small bodies, now and then one that spans many reads; all stay well below the 256 KiB the
  // server reads and throws away, so the connection stays open.
  int body_size(int usual) { return chance(5) ? roll(usual, 40 * usual) : roll(0, usual); }

  std::string chunked_body() {
    std::string b;
    int chunks = roll(0, 4);
    for (int c = 0; c < chunks; ++c) {
      auto size = static_cast<std::size_t>(std::max(1, body_size(600)));
      b += hex(size, chance(50));
      if (chance(20)) b += ";ext=" + std::to_string(c);
      b += "\r\n" + wire::random_bytes(size, static_cast<unsigned>(roll(1, 1 << 30))) + "\r\n";
    }
    b += "0\r\n";
    if (chance(15)) b += "X-Trailer: done\r\n";
    b += "\r\n";
    return b;
  }

  std::mt19937& gen_;
  int conn_id_;
};

// Records one failure with the request that caused it; only the first few are spelled out.
void report_failure(totals& t, int conn_id, std::size_t index, const exchange& x, const std::string& what) {
  long n = t.failures.fetch_add(1) + 1;
  if (n > 5) return;
  ADD_FAILURE() << "connection " << conn_id << ", request " << index << ": " << what << "\nrequest:\n"
                << shown(x.request) << "\nexpected head:\n"
                << shown(x.head);
}

// Reads one response and compares it; false (after reporting) on the first difference.
bool check_response(peer& p, totals& t, int conn_id, std::size_t index, const exchange& x) {
  std::string& in = p.in();
  std::size_t end;
  while ((end = in.find("\r\n\r\n")) == std::string::npos) {
    if (in.size() > 4096 || !p.fill()) {
      report_failure(t, conn_id, index, x, "no response head; got:\n" + shown(in));
      return false;
    }
  }
  std::string head = wire::mask_date(std::string_view(in).substr(0, end + 4));
  in.erase(0, end + 4);
  if (head != x.head) {
    report_failure(t, conn_id, index, x, "wrong head:\n" + shown(head));
    return false;
  }
  while (in.size() < x.tail.size()) {
    if (!p.fill()) {
      report_failure(t, conn_id, index, x,
                     "body cut short: " + std::to_string(in.size()) + " of " + std::to_string(x.tail.size()));
      return false;
    }
  }
  if (std::memcmp(in.data(), x.tail.data(), x.tail.size()) != 0) {
    std::size_t at = 0;
    while (in[at] == x.tail[at]) ++at;
    report_failure(t, conn_id, index, x,
                   "body differs at byte " + std::to_string(at) + ": got\n" + shown(in.substr(at, 64)));
    return false;
  }
  in.erase(0, x.tail.size());
  t.requests.fetch_add(1, std::memory_order_relaxed);
  t.bytes_in.fetch_add(static_cast<long>(head.size() - date_mark.size() + wire::date_width + x.tail.size()),
                       std::memory_order_relaxed);
  return true;
}

// Sends `bytes` cut at random offsets; some pieces are held back briefly so they arrive apart.
bool send_split(peer& p, std::mt19937& gen, std::string_view bytes, totals& t) {
  auto roll = [&gen](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); };
  std::vector<std::size_t> cuts;
  if (roll(1, 100) <= 5) {
    for (std::size_t i = 1; i < std::min<std::size_t>(bytes.size(), 40); ++i) cuts.push_back(i);
  }
  int extra = roll(0, 4);
  for (int i = 0; i < extra && bytes.size() > 1; ++i)
    cuts.push_back(static_cast<std::size_t>(roll(1, static_cast<int>(bytes.size()) - 1)));
  std::sort(cuts.begin(), cuts.end());
  cuts.erase(std::unique(cuts.begin(), cuts.end()), cuts.end());
  cuts.push_back(bytes.size());
  std::size_t from = 0;
  for (std::size_t to : cuts) {
    if (!p.send_all(bytes.substr(from, to - from))) return false;
    t.pieces.fetch_add(1, std::memory_order_relaxed);
    t.bytes_out.fetch_add(static_cast<long>(to - from), std::memory_order_relaxed);
    if (roll(1, 100) <= 20) std::this_thread::sleep_for(std::chrono::microseconds(roll(50, 400)));
    from = to;
  }
  return true;
}

// One connection: its plan goes out in pipelined batches, each answered in full before the next.
void run_connection(const target_server& s, int server_index, int conn_id, std::mt19937& gen, totals& t) {
  auto roll = [&gen](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(gen); };
  plan_maker maker(gen, conn_id);
  std::vector<exchange> plan = maker.make(s, s.small() ? roll(1, 24) : roll(1, 6));
  peer p(s.port);
  if (!p.ok()) {
    report_failure(t, conn_id, 0, plan[0], "connect failed");
    return;
  }
  t.connections.fetch_add(1, std::memory_order_relaxed);
  t.per_server[server_index].fetch_add(1, std::memory_order_relaxed);
  std::size_t next = 0;
  while (next < plan.size()) {
    std::size_t depth = std::min<std::size_t>(static_cast<std::size_t>(roll(1, 8)), plan.size() - next);
    std::string batch;
    for (std::size_t i = next; i < next + depth; ++i) batch += plan[i].request;
    if (!send_split(p, gen, batch, t)) {
      report_failure(t, conn_id, next, plan[next], "send failed: " + std::string(std::strerror(errno)));
      return;
    }
    for (std::size_t i = next; i < next + depth; ++i)
      if (!check_response(p, t, conn_id, i, plan[i])) return;
    next += depth;
  }
  // Whether the server closed or we half-close a kept-alive connection, the stream must end with
  // no byte after the last response.
  if (plan.back().closes) {
    t.closing_ends.fetch_add(1, std::memory_order_relaxed);
  } else {
    p.shutdown_write();
  }
  while (p.fill()) {
  }
  if (!p.eof() || !p.in().empty())
    report_failure(
        t, conn_id, plan.size() - 1, plan.back(),
        (p.eof() ? "bytes after the last response:\n" : "no end of stream; pending:\n") + shown(p.in()));
}

unsigned env_number(const char* name, unsigned fallback) {
  const char* v = std::getenv(name);
  return v && *v ? static_cast<unsigned>(std::strtoul(v, nullptr, 10)) : fallback;
}

TEST(integrity, concurrent_mixed_pipelined_requests_are_answered_exactly_and_in_order) {
  // Distinct bodies per server: a byte of one server's response in another's stream cannot match.
  target_server servers[3] = {
      {"Hello,World!", "text/plain; charset=utf-8"},
      {wire::random_bytes(700, 7), "application/octet-stream"},
      {wire::random_bytes(300 * 1024, 11), "application/octet-stream"},
  };
  for (auto& s : servers) {
    s.port = wire::server_port(s.body);
    ASSERT_NE(s.port, 0);
  }

  const unsigned threads = env_number("HELLOD_INTEGRITY_THREADS", 64);
  const unsigned per_thread = env_number("HELLOD_INTEGRITY_CONNECTIONS", 60);
  const unsigned seed = env_number("HELLOD_INTEGRITY_SEED", 20241105);
  std::printf("[ integrity ] seed %u (HELLOD_INTEGRITY_SEED), %u threads x %u connections\n", seed, threads,
              per_thread);

  totals t;
  auto t0 = clock_type::now();
  std::vector<std::thread> pool;
  for (unsigned w = 0; w < threads; ++w) {
    pool.emplace_back([&, w] {
      std::mt19937 gen(seed * 7919u + w);
      for (unsigned c = 0; c < per_thread && t.failures.load() == 0; ++c) {
        int pick = std::uniform_int_distribution<int>(1, 100)(gen);
        int si = pick <= 45 ? 0 : pick <= 80 ? 1 : 2;
        run_connection(servers[si], si, static_cast<int>(w * per_thread + c), gen, t);
      }
    });
  }
  for (auto& th : pool) th.join();
  double secs = std::chrono::duration<double>(clock_type::now() - t0).count();

  std::printf(
      "[ integrity ] %ld requests checked byte for byte on %ld connections "
      "(default %ld, small %ld, large %ld; %ld ended by the server); %.1f MB sent in %ld pieces, "
      "%.1f MB received, in %.1f s\n",
      t.requests.load(), t.connections.load(), t.per_server[0].load(), t.per_server[1].load(),
      t.per_server[2].load(), t.closing_ends.load(), t.bytes_out.load() / 1e6, t.pieces.load(),
      t.bytes_in.load() / 1e6, secs);
  EXPECT_EQ(t.failures.load(), 0);
  EXPECT_EQ(t.connections.load(), static_cast<long>(threads * per_thread));
}

}  // namespace
