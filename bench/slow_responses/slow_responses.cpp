// A closed-loop keep-alive client that tells a stall of one connection from a server that slows as a
// whole. C connections over T threads (one epoll set each) send one request each, read its whole
// response and send the next. Every response is timed from its request's send to its last byte; one
// slower than the threshold is logged with when it was sent, its time to the first byte, the longest
// pause between two of its reads (and how far into the response it came), and how many responses the
// other connections finished meanwhile: a connection stuck while the server serves the others shows
// many, a server that stopped as a whole shows few. A timeline of responses and
// bytes per interval, and the slowest wait of each, shows when the server as a whole slowed. Responses
// are framed by Content-Length or by chunked coding (without trailer fields).
//
// bench/slow_responses/soak builds it (g++ -O2 -std=c++20 -pthread, into build/slow_responses/) and runs
// it against hellod on each engine, beside a sampler of the server's threads.
// Usage: slow_responses -c CONNS -t THREADS -d SECONDS [-w WARMUP] [-s SLOW_MS] [-i INTERVAL_MS]
//                       [-o SLOW_LOG] [-l TIMELINE] [-a ADDRESS] [-p PORT] [-P PATH]
// It prints a readable summary and one "SLOW_RESPONSES_RESULT k=v ..." line. Times in the logs are
// seconds since the start of the measured period (the warm-up runs before it, unmeasured), which the
// result line gives on CLOCK_MONOTONIC (start_ns), so that the logs can be set beside the server's.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

struct options {
  int conns = 64, threads = 4, port = 447;
  double seconds = 60, warmup = 2, slow_ms = 200;
  int interval_ms = 100;
  std::string address = "127.0.0.1", path = "/", slow_log, timeline;
};

std::int64_t now_ns() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return std::int64_t{t.tv_sec} * 1000000000 + t.tv_nsec;
}

// Responses finished by every connection so far (measured or not): the others' progress during a wait.
std::atomic<std::uint64_t> finished_everywhere{0};
std::int64_t start_ns, measure_ns, end_ns;

struct slow_response {
  int conn;
  std::int64_t sent, latency, first_byte, longest_pause, pause_after;  // ns; pause_after in bytes
  std::uint64_t others;  // responses the other connections finished during it
};

struct interval {
  std::uint64_t responses = 0, bytes = 0;
  std::int64_t slowest = 0;
};

// One connection's request in flight and how far its response has come.
struct conn {
  int fd = -1;
  int id = 0;
  std::int64_t sent = 0, first = 0, last_read = 0, longest_pause = 0, pause_after = 0;
  std::uint64_t finished_at_send = 0;
  std::size_t got = 0;        // bytes of this response so far
  std::size_t body_left = 0;  // of the body, or of the current chunk's data and its CR LF
  bool head_done = false;
  bool chunked = false;
  bool last_chunk = false;      // the size line said 0: what is left is the closing CR LF
  std::string head;             // the head's bytes while it is incomplete; a chunk's size line
  std::uint64_t responses = 0;  // measured ones
  std::int64_t worst = 0;
};

struct worker {
  std::vector<conn> conns;
  std::vector<std::uint32_t> latencies_us;  // measured responses
  std::vector<slow_response> slow;
  std::vector<interval> timeline;
  std::uint64_t errors = 0;
  int ep = -1;
};

const options* opts;
std::string request;

bool open_conn(worker& w, conn& c) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(opts->port));
  inet_pton(AF_INET, opts->address.c_str(), &a.sin_addr);
  c.fd = socket(AF_INET, SOCK_STREAM, 0);
  if (c.fd < 0) return false;
  if (connect(c.fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    close(c.fd);
    c.fd = -1;
    return false;
  }
  const int one = 1;
  setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fcntl(c.fd, F_SETFL, fcntl(c.fd, F_GETFL) | O_NONBLOCK);
  epoll_event ev{};
  ev.events = EPOLLIN | EPOLLRDHUP;
  ev.data.ptr = &c;
  epoll_ctl(w.ep, EPOLL_CTL_ADD, c.fd, &ev);
  return true;
}

// The request is a few dozen bytes: it goes out whole into an empty socket, or the connection failed.
bool send_request(conn& c) {
  c.sent = c.last_read = now_ns();
  c.first = 0;
  c.longest_pause = c.pause_after = 0;
  c.got = c.body_left = 0;
  c.head_done = c.chunked = c.last_chunk = false;
  c.head.clear();
  c.finished_at_send = finished_everywhere.load(std::memory_order_relaxed);
  return send(c.fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size());
}

// Whether a complete head has the field `name` (lower case, with its colon); `value` is where its value
// starts.
bool field(const std::string& head, const char* name, const char*& value) {
  const std::size_t len = std::strlen(name);
  for (std::size_t at = 0; (at = head.find("\r\n", at)) != std::string::npos; at += 2) {
    if (strncasecmp(head.c_str() + at + 2, name, len) != 0) continue;
    value = head.c_str() + at + 2 + len;
    return true;
  }
  return false;
}

// Takes the framing from a complete head; false for one this client cannot frame.
bool frame(conn& c) {
  const char* v = nullptr;
  if (field(c.head, "transfer-encoding:", v)) {
    c.chunked = true;
    c.body_left = 0;
    c.head.clear();
    return true;
  }
  if (!field(c.head, "content-length:", v)) return false;
  c.body_left = std::strtoull(v, nullptr, 10);
  return true;
}

// Takes body bytes from `p`, as many of the `n` as belong to the response; returns how many it took,
// and sets `done` at the response's end. Chunked: a size line, its data and CR LF, ... up to the size
// 0, whose line the empty line follows.
std::size_t take_body(conn& c, const char* p, std::size_t n, bool& done) {
  std::size_t used = 0;
  while (used < n) {
    if (c.body_left > 0) {
      const std::size_t take = std::min(c.body_left, n - used);
      c.body_left -= take;
      used += take;
      continue;
    }
    if (!c.chunked) break;
    // A size line, or the empty line after the last chunk.
    const char* lf = static_cast<const char*>(std::memchr(p + used, '\n', n - used));
    const std::size_t upto = lf ? static_cast<std::size_t>(lf - p) + 1 : n;
    c.head.append(p + used, upto - used);
    used = upto;
    if (!lf) break;
    if (c.last_chunk) {
      done = true;
      return used;
    }
    const std::size_t size = std::strtoull(c.head.c_str(), nullptr, 16);
    c.head.clear();
    if (size == 0) {
      c.last_chunk = true;
    } else {
      c.body_left = size + 2;
    }
  }
  done = !c.chunked && c.body_left == 0;
  return used;
}

void record(worker& w, conn& c, std::int64_t now) {
  finished_everywhere.fetch_add(1, std::memory_order_relaxed);
  if (c.sent < measure_ns || now > end_ns) return;
  const std::int64_t latency = now - c.sent;
  w.latencies_us.push_back(static_cast<std::uint32_t>(std::min<std::int64_t>(latency / 1000, UINT32_MAX)));
  c.responses++;
  c.worst = std::max(c.worst, latency);
  interval& i = w.timeline[static_cast<std::size_t>((now - measure_ns) / (opts->interval_ms * 1000000LL))];
  i.responses++;
  i.bytes += c.got;
  i.slowest = std::max(i.slowest, latency);
  if (latency >= static_cast<std::int64_t>(opts->slow_ms * 1e6)) {
    const std::uint64_t others = finished_everywhere.load(std::memory_order_relaxed) - c.finished_at_send - 1;
    w.slow.push_back({c.id, c.sent - measure_ns, latency, c.first - c.sent, c.longest_pause,
                      static_cast<std::int64_t>(c.pause_after), others});
  }
}

// Reads what has come; false when the connection failed or sent what no request asked for.
bool on_readable(worker& w, conn& c, char* buf, std::size_t size) {
  for (;;) {
    const ssize_t n = recv(c.fd, buf, size, 0);
    if (n < 0 && errno == EAGAIN) return true;
    if (n <= 0) return false;
    const std::int64_t now = now_ns();
    if (c.first == 0) c.first = now;
    if (now - c.last_read > c.longest_pause) {
      c.longest_pause = now - c.last_read;
      c.pause_after = c.got;
    }
    c.last_read = now;
    std::size_t used = static_cast<std::size_t>(n);
    const char* body = buf;
    if (!c.head_done) {
      const std::size_t before = c.head.size();
      c.head.append(buf, used);
      const std::size_t end = c.head.find("\r\n\r\n");
      if (end == std::string::npos) {
        if (c.head.size() > 65536) return false;
        c.got += used;
        continue;
      }
      c.head.resize(end + 4);
      if (!frame(c)) return false;
      c.head_done = true;
      const std::size_t head_bytes = end + 4 - before;
      c.got += head_bytes;
      used -= head_bytes;
      body += head_bytes;
    }
    bool done = false;
    const std::size_t took = take_body(c, body, used, done);
    c.got += took;
    if (took < used) return false;  // more than the response: nothing was asked for
    if (!done) continue;
    record(w, c, now);
    if (now >= end_ns) return true;
    if (!send_request(c)) return false;
  }
}

void run(worker& w) {
  std::vector<char> buf(16 * 1024);  // a few segments: more would only miss the cache
  epoll_event events[64];
  while (now_ns() < end_ns) {
    const int n = epoll_wait(w.ep, events, 64, 100);
    for (int i = 0; i < n; ++i) {
      conn& c = *static_cast<conn*>(events[i].data.ptr);
      if (c.fd < 0) continue;
      if (!on_readable(w, c, buf.data(), buf.size())) {
        w.errors++;
        epoll_ctl(w.ep, EPOLL_CTL_DEL, c.fd, nullptr);
        close(c.fd);
        c.fd = -1;
        if (open_conn(w, c) && !send_request(c)) w.errors++;
      }
    }
  }
}

double ms(std::int64_t ns) { return static_cast<double>(ns) / 1e6; }

// The value that the share q of the sorted samples does not exceed.
std::uint32_t percentile(const std::vector<std::uint32_t>& sorted, double q) {
  if (sorted.empty()) return 0;
  std::size_t rank = static_cast<std::size_t>(q * static_cast<double>(sorted.size()) + 0.999999);
  rank = std::clamp<std::size_t>(rank, 1, sorted.size());
  return sorted[rank - 1];
}

[[noreturn]] void usage() {
  std::fprintf(
      stderr,
      "usage: slow_responses -c CONNS -t THREADS -d SECONDS [-w WARMUP] [-s SLOW_MS] [-i INTERVAL_MS]\n"
      "                      [-o SLOW_LOG] [-l TIMELINE] [-a ADDRESS] [-p PORT] [-P PATH]\n");
  std::exit(2);
}

options parse(int argc, char** argv) {
  options o;
  for (int opt; (opt = getopt(argc, argv, "c:t:d:w:s:i:o:l:a:p:P:")) != -1;) {
    switch (opt) {
      case 'c':
        o.conns = std::atoi(optarg);
        break;
      case 't':
        o.threads = std::atoi(optarg);
        break;
      case 'd':
        o.seconds = std::atof(optarg);
        break;
      case 'w':
        o.warmup = std::atof(optarg);
        break;
      case 's':
        o.slow_ms = std::atof(optarg);
        break;
      case 'i':
        o.interval_ms = std::atoi(optarg);
        break;
      case 'o':
        o.slow_log = optarg;
        break;
      case 'l':
        o.timeline = optarg;
        break;
      case 'a':
        o.address = optarg;
        break;
      case 'p':
        o.port = std::atoi(optarg);
        break;
      case 'P':
        o.path = optarg;
        break;
      default:
        usage();
    }
  }
  if (o.conns < 1 || o.threads < 1 || o.threads > o.conns || o.seconds <= 0 || o.interval_ms < 1) usage();
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  const options o = parse(argc, argv);
  opts = &o;
  request = "GET " + o.path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  std::vector<worker> workers(static_cast<std::size_t>(o.threads));
  const std::size_t intervals = static_cast<std::size_t>(o.seconds * 1000 / o.interval_ms) + 2;
  for (int i = 0; i < o.conns; ++i) {
    worker& w = workers[static_cast<std::size_t>(i % o.threads)];
    w.conns.emplace_back();
    w.conns.back().id = i;
  }
  for (worker& w : workers) {
    w.ep = epoll_create1(0);
    w.timeline.resize(intervals);
    for (conn& c : w.conns)
      if (!open_conn(w, c)) {
        std::perror("connect");
        return 1;
      }
  }
  start_ns = now_ns();
  measure_ns = start_ns + static_cast<std::int64_t>(o.warmup * 1e9);
  end_ns = measure_ns + static_cast<std::int64_t>(o.seconds * 1e9);
  for (worker& w : workers)
    for (conn& c : w.conns)
      if (!send_request(c)) w.errors++;
  std::vector<std::thread> threads;
  for (worker& w : workers) threads.emplace_back(run, std::ref(w));
  for (auto& t : threads) t.join();
  const std::int64_t stopped = now_ns();

  std::vector<std::uint32_t> all;
  std::vector<slow_response> slow;
  std::vector<interval> timeline(intervals);
  std::uint64_t errors = 0, min_conn = UINT64_MAX, max_conn = 0;
  std::int64_t oldest_unanswered = 0;
  for (worker& w : workers) {
    all.insert(all.end(), w.latencies_us.begin(), w.latencies_us.end());
    slow.insert(slow.end(), w.slow.begin(), w.slow.end());
    errors += w.errors;
    for (std::size_t i = 0; i < intervals; ++i) {
      timeline[i].responses += w.timeline[i].responses;
      timeline[i].bytes += w.timeline[i].bytes;
      timeline[i].slowest = std::max(timeline[i].slowest, w.timeline[i].slowest);
    }
    for (conn& c : w.conns) {
      min_conn = std::min(min_conn, c.responses);
      max_conn = std::max(max_conn, c.responses);
      // A request still unanswered at the end is a wait the percentiles do not show.
      if (c.fd >= 0 && c.sent >= measure_ns)
        oldest_unanswered = std::max(oldest_unanswered, stopped - c.sent);
    }
  }
  std::sort(all.begin(), all.end());
  std::sort(slow.begin(), slow.end(), [](const auto& a, const auto& b) { return a.sent < b.sent; });
  auto over = [&](double limit_ms) {
    return all.end() - std::lower_bound(all.begin(), all.end(), static_cast<std::uint32_t>(limit_ms * 1000));
  };
  const double rate = static_cast<double>(all.size()) / o.seconds;
  std::printf(
      "%zu responses in %.0f s (%.0f/s) over %d connections, %llu errors; per connection %llu to %llu\n",
      all.size(), o.seconds, rate, o.conns, static_cast<unsigned long long>(errors),
      static_cast<unsigned long long>(min_conn), static_cast<unsigned long long>(max_conn));
  std::printf("latency ms: p50 %.2f  p90 %.2f  p99 %.2f  p99.9 %.2f  p99.99 %.2f  max %.2f\n",
              percentile(all, 0.5) / 1e3, percentile(all, 0.9) / 1e3, percentile(all, 0.99) / 1e3,
              percentile(all, 0.999) / 1e3, percentile(all, 0.9999) / 1e3,
              all.empty() ? 0.0 : all.back() / 1e3);
  std::printf(
      "over 100 ms: %td  over 500 ms: %td  over 1 s: %td  over 2 s: %td; oldest unanswered at the end %.1f "
      "ms\n",
      over(100), over(500), over(1000), over(2000), ms(oldest_unanswered));
  std::printf(
      "SLOW_RESPONSES_RESULT responses=%zu errors=%llu p50_ms=%.3f p99_ms=%.3f p999_ms=%.3f max_ms=%.3f "
      "over_100ms=%td over_500ms=%td over_1s=%td over_2s=%td slow=%zu start_ns=%lld\n",
      all.size(), static_cast<unsigned long long>(errors), percentile(all, 0.5) / 1e3,
      percentile(all, 0.99) / 1e3, percentile(all, 0.999) / 1e3, all.empty() ? 0.0 : all.back() / 1e3,
      over(100), over(500), over(1000), over(2000), slow.size(), static_cast<long long>(measure_ns));
  // The others' share: what they finished during the wait over what they finish in as long on average.
  std::printf(
      "slowest responses (others' share: what the other connections finished meanwhile, over the mean):\n");
  std::vector<slow_response> worst = slow;
  std::sort(worst.begin(), worst.end(), [](const auto& a, const auto& b) { return a.latency > b.latency; });
  for (std::size_t i = 0; i < worst.size() && i < 10; ++i) {
    const slow_response& s = worst[i];
    const double expected = rate * ms(s.latency) / 1e3 * (o.conns - 1) / o.conns;
    std::printf(
        "  at %.3f s conn %d: %.1f ms, first byte %.1f ms, longest pause %.1f ms after %lld bytes, "
        "others %llu (%.2f)\n",
        s.sent / 1e9, s.conn, ms(s.latency), ms(s.first_byte), ms(s.longest_pause),
        static_cast<long long>(s.pause_after), static_cast<unsigned long long>(s.others),
        expected > 0 ? static_cast<double>(s.others) / expected : 0.0);
  }
  if (!o.slow_log.empty()) {
    FILE* f = std::fopen(o.slow_log.c_str(), "w");
    if (!f) return 1;
    std::fprintf(f, "# sent_s conn latency_ms first_byte_ms longest_pause_ms pause_after_bytes others\n");
    for (const auto& s : slow)
      std::fprintf(f, "%.3f %d %.3f %.3f %.3f %lld %llu\n", s.sent / 1e9, s.conn, ms(s.latency),
                   ms(s.first_byte), ms(s.longest_pause), static_cast<long long>(s.pause_after),
                   static_cast<unsigned long long>(s.others));
    std::fclose(f);
  }
  if (!o.timeline.empty()) {
    FILE* f = std::fopen(o.timeline.c_str(), "w");
    if (!f) return 1;
    std::fprintf(f, "# start_s responses MiB slowest_ms\n");
    for (std::size_t i = 0; i + 2 < intervals; ++i)
      std::fprintf(f, "%.3f %llu %.1f %.3f\n", static_cast<double>(i) * o.interval_ms / 1e3,
                   static_cast<unsigned long long>(timeline[i].responses), timeline[i].bytes / 1048576.0,
                   ms(timeline[i].slowest));
    std::fclose(f);
  }
  return 0;
}
