/* A fixed-rate HTTP/1.1 load client for bench/load's tail scenario: N keep-alive connections over T
 * threads (one epoll set each) are offered a total of R requests per second, spread evenly over the
 * connections and over time (request j is due at start + j / R, on connection j mod N). Each request's
 * latency runs from the time it was due, not from when it went out: a connection still waiting for its
 * previous answer sends the next request as soon as that answer is in, and the wait counts, so a stall
 * of the server shows in the percentiles instead of thinning the samples. Responses are framed by
 * Content-Length and counted exactly.
 *
 * Usage: fixed_rate -c CONNS -t THREADS -r RATE -d SECONDS [-w WARMUP] [-T TIMEOUT] [-o HISTOGRAM]
 *                   [-a ADDRESS] [-p PORT] [-P PATH]
 * It prints a readable summary and one "FIXED_RATE_RESULT k=v ..." line; -o writes the latency
 * histogram of the measured requests as lines "LOW_NS HIGH_NS COUNT", one per nonempty bucket. */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <signal.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* ---- Latency histogram: exact below 256 ns, then 128 buckets per power of two (under 0.8 % wide). */

#define SUB_BITS 7
#define SUB (1 << SUB_BITS)
#define BUCKETS (36 * SUB)
#define VALUE_MAX ((int64_t)1 << 40) /* about 18 minutes in nanoseconds; longer waits are clamped */

struct histogram {
  uint64_t counts[BUCKETS];
  uint64_t total;
  int64_t max;
};

static int bucket_of(int64_t v) {
  if (v < 0) v = 0;
  if (v >= VALUE_MAX) v = VALUE_MAX - 1;
  if (v < 2 * SUB) return (int)v;
  const int shift = 63 - __builtin_clzll((unsigned long long)v) - SUB_BITS;
  return shift * SUB + (int)(v >> shift);
}

static int64_t bucket_low(int b) {
  if (b < 2 * SUB) return b;
  const int shift = b / SUB - 1;
  return (int64_t)(b - shift * SUB) << shift;
}

static void record(struct histogram* h, int64_t v) {
  h->counts[bucket_of(v)]++;
  h->total++;
  if (v > h->max) h->max = v;
}

static void merge(struct histogram* into, const struct histogram* h) {
  for (int b = 0; b < BUCKETS; b++) into->counts[b] += h->counts[b];
  into->total += h->total;
  if (h->max > into->max) into->max = h->max;
}

/* The smallest value that at least the share q of the samples do not exceed, as the top of its bucket
 * (never above the largest sample): a percentile that errs high, never low. */
static int64_t percentile(const struct histogram* h, double q) {
  if (h->total == 0) return 0;
  uint64_t rank = (uint64_t)(q * (double)h->total + 0.999999);
  if (rank < 1) rank = 1;
  uint64_t seen = 0;
  for (int b = 0; b < BUCKETS; b++) {
    seen += h->counts[b];
    if (seen >= rank) {
      const int64_t top = bucket_low(b + 1) - 1;
      return top < h->max ? top : h->max;
    }
  }
  return h->max;
}

/* ---- The schedule and the connections */

struct options {
  int conns, threads, port;
  double rate, seconds, warmup, timeout;
  const char *address, *path, *histogram;
};

/* One keep-alive connection. Requests go out one at a time: `next` is the number (j) of the request
 * in flight (`in_flight`) or of the one to send next. */
#define IN_SIZE 16384
struct conn {
  int fd;
  int in_flight;
  int64_t next;
  size_t have;    /* bytes of `in` not yet taken by whole responses */
  size_t out_off; /* bytes of the request written so far (a short write leaves the rest for EPOLLOUT) */
  char in[IN_SIZE];
};

struct worker {
  const struct options* o;
  int id;
  pthread_t thread;
  int ep;
  struct conn* conns; /* the connections id, id + T, id + 2T, ... in that order */
  int count;
  struct histogram latency; /* from the time due to the whole answer, measured requests only */
  struct histogram lag;     /* from the time due to the send, for requests whose connection was free */
  uint64_t answered, status_errors, io_errors, unanswered, reconnects;
};

static const struct options* opts;
static char request[512];
static size_t request_len;
/* The schedule on CLOCK_MONOTONIC: requests due from start_ns on; those due in [measure_from_ns,
 * end_ns) are measured; none is due at or after end_ns. */
static int64_t start_ns, measure_from_ns, end_ns;
static pthread_barrier_t connected, started;

static int64_t now_ns(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

/* When request j is due: computed from j each time, so that the schedule does not drift. */
static int64_t due_ns(int64_t j) { return start_ns + (int64_t)((double)j * 1e9 / opts->rate); }

static int measured(int64_t due) { return due >= measure_from_ns && due < end_ns; }

static int open_conn(struct worker* w, int index) {
  struct sockaddr_in a = {.sin_family = AF_INET, .sin_port = htons((uint16_t)opts->port)};
  inet_pton(AF_INET, opts->address, &a.sin_addr);
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return -1;
  /* A blocking connect, then non-blocking I/O: on loopback the handshake is over at once. */
  if (connect(fd, (struct sockaddr*)&a, sizeof a) != 0) {
    close(fd);
    return -1;
  }
  const int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
  struct epoll_event ev = {.events = EPOLLIN | EPOLLRDHUP, .data.u32 = (uint32_t)index};
  epoll_ctl(w->ep, EPOLL_CTL_ADD, fd, &ev);
  return fd;
}

/* Writes what is left of the request; 0 when it is out or waits for room, -1 on failure. */
static int write_rest(struct worker* w, struct conn* c, int index) {
  while (c->out_off < request_len) {
    const ssize_t n = send(c->fd, request + c->out_off, request_len - c->out_off, MSG_NOSIGNAL);
    if (n < 0 && errno == EAGAIN) {
      struct epoll_event ev = {.events = EPOLLIN | EPOLLRDHUP | EPOLLOUT, .data.u32 = (uint32_t)index};
      epoll_ctl(w->ep, EPOLL_CTL_MOD, c->fd, &ev);
      return 0;
    }
    if (n <= 0) return -1;
    c->out_off += (size_t)n;
  }
  return 0;
}

static void fail_conn(struct worker* w, struct conn* c, int index);

/* Sends request c->next, which is due; `free_lag` marks a send on a connection that had nothing in
 * flight, whose delay past the due time is the client's own. A closed connection is opened again
 * first; when that fails the request counts as an error and the next one, if due, is tried. */
static void send_next(struct worker* w, struct conn* c, int index, int64_t now, int free_lag) {
  if (free_lag && measured(due_ns(c->next))) record(&w->lag, now - due_ns(c->next));
  for (;;) {
    if (c->fd < 0) {
      c->fd = open_conn(w, index);
      w->reconnects++;
    }
    if (c->fd >= 0) {
      c->in_flight = 1;
      c->out_off = 0;
      if (write_rest(w, c, index) == 0) return;
      fail_conn(w, c, index);
    } else {
      if (measured(due_ns(c->next))) w->io_errors++;
      c->next += opts->conns;
    }
    const int64_t due = due_ns(c->next);
    if (due > now || due >= end_ns) return;
  }
}

/* The connection broke or spoke out of turn: the request in flight fails and the connection is
 * opened again at the next send. */
static void fail_conn(struct worker* w, struct conn* c, int index) {
  (void)w;
  (void)index;
  if (c->fd >= 0) close(c->fd); /* closing takes it out of the epoll set */
  c->fd = -1;
  c->have = 0;
  if (c->in_flight) {
    if (measured(due_ns(c->next))) w->io_errors++;
    c->in_flight = 0;
    c->next += opts->conns;
  }
}

/* The length of the whole response at the start of c->in, 0 while it is incomplete, -1 when it is
 * not one this client can frame; `*status` gets its status code and `*closing` whether it ends the
 * connection. */
static ssize_t response_length(const struct conn* c, int* status, int* closing) {
  const char* end = memmem(c->in, c->have, "\r\n\r\n", 4);
  if (!end) return c->have == IN_SIZE ? -1 : 0;
  const size_t head = (size_t)(end - c->in) + 4;
  if (head < 12 || memcmp(c->in, "HTTP/1.", 7) != 0) return -1;
  *status = atoi(c->in + 9);
  *closing = 0;
  long long length = -1;
  for (const char* line = memchr(c->in, '\n', head) + 1; line < c->in + head - 2;) {
    const char* eol = memchr(line, '\n', (size_t)(c->in + head - line));
    if (strncasecmp(line, "content-length:", 15) == 0) length = strtoll(line + 15, NULL, 10);
    if (strncasecmp(line, "connection:", 11) == 0 && memmem(line, (size_t)(eol - line), "close", 5))
      *closing = 1;
    line = eol + 1;
  }
  if (length < 0 || head + (size_t)length > IN_SIZE) return -1;
  return c->have >= head + (size_t)length ? (ssize_t)(head + (size_t)length) : 0;
}

/* After an answer or a failure: a next request that fell due meanwhile goes now, and its wait counts. */
static void send_if_due(struct worker* w, struct conn* c, int index, int64_t now) {
  const int64_t due = due_ns(c->next);
  if (!c->in_flight && due <= now && due < end_ns) send_next(w, c, index, now, 0);
}

static void on_readable(struct worker* w, struct conn* c, int index, int64_t now) {
  for (;;) {
    const ssize_t n = recv(c->fd, c->in + c->have, IN_SIZE - c->have, 0);
    if (n < 0 && errno == EAGAIN) return;
    if (n <= 0) {
      fail_conn(w, c, index);
      send_if_due(w, c, index, now);
      return;
    }
    c->have += (size_t)n;
    int status, closing;
    const ssize_t whole = response_length(c, &status, &closing);
    if (whole == 0) continue;
    /* One request is out at a time: anything but one whole answer to it is a fault. */
    if (whole < 0 || !c->in_flight || (size_t)whole != c->have) {
      fail_conn(w, c, index);
      send_if_due(w, c, index, now);
      return;
    }
    const int64_t due = due_ns(c->next);
    if (measured(due)) {
      record(&w->latency, now - due);
      if (status >= 200 && status < 300)
        w->answered++;
      else
        w->status_errors++;
    }
    c->have = 0;
    c->in_flight = 0;
    c->next += opts->conns;
    if (closing) {
      close(c->fd);
      c->fd = -1;
    }
    send_if_due(w, c, index, now);
    return;
  }
}

/* Requests of connection c due before the end that never got an answer: each enters the histogram
 * with the time it waited until `now`, which its latency is at least. */
static void count_unanswered(struct worker* w, struct conn* c, int64_t now) {
  for (int64_t j = c->next; due_ns(j) < end_ns; j += opts->conns) {
    if (!measured(due_ns(j))) continue;
    record(&w->latency, now - due_ns(j));
    w->unanswered++;
  }
}

static void* run_worker(void* arg) {
  struct worker* w = arg;
  const int n_conns = opts->conns, t = opts->threads;
  for (int i = 0; i < w->count; i++) {
    struct conn* c = &w->conns[i];
    c->next = w->id + (int64_t)i * t; /* its first request: j = its index among all connections */
    c->fd = open_conn(w, i);
    if (c->fd < 0) {
      perror("connect");
      exit(1);
    }
  }
  pthread_barrier_wait(&connected);
  pthread_barrier_wait(&started);

  /* The cursor walks this thread's requests in the order they are due: round k, connection i. */
  int64_t round = 0;
  int cursor = 0;
  const int64_t drain_until = end_ns + (int64_t)(opts->timeout * 1e9);
  struct epoll_event events[256];
  for (;;) {
    int64_t now = now_ns();
    int64_t due;
    while ((due = due_ns(round * n_conns + w->id + (int64_t)cursor * t)) <= now && due < end_ns) {
      struct conn* c = &w->conns[cursor];
      if (!c->in_flight && due_ns(c->next) <= now) send_next(w, c, cursor, now, 1);
      if (++cursor == w->count) {
        cursor = 0;
        round++;
      }
    }
    int busy = 0;
    for (int i = 0; i < w->count && !busy; i++)
      busy = w->conns[i].in_flight || due_ns(w->conns[i].next) < end_ns;
    if (!busy) break;
    if (now >= drain_until) {
      for (int i = 0; i < w->count; i++) count_unanswered(w, &w->conns[i], now);
      break;
    }
    const int64_t wake = due < end_ns ? due : drain_until;
    const int64_t wait = wake > now ? wake - now : 0;
    const struct timespec timeout = {.tv_sec = wait / 1000000000, .tv_nsec = wait % 1000000000};
    const int ready = epoll_pwait2(w->ep, events, 256, &timeout, NULL);
    now = now_ns();
    for (int e = 0; e < ready; e++) {
      const int i = (int)events[e].data.u32;
      struct conn* c = &w->conns[i];
      if (c->fd < 0) continue;
      if ((events[e].events & EPOLLOUT) && c->in_flight && c->out_off < request_len) {
        if (write_rest(w, c, i) != 0) {
          fail_conn(w, c, i);
          send_if_due(w, c, i, now);
          continue;
        }
        if (c->out_off == request_len) {
          struct epoll_event ev = {.events = EPOLLIN | EPOLLRDHUP, .data.u32 = (uint32_t)i};
          epoll_ctl(w->ep, EPOLL_CTL_MOD, c->fd, &ev);
        }
      }
      if (events[e].events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) on_readable(w, c, i, now);
    }
  }
  for (int i = 0; i < w->count; i++)
    if (w->conns[i].fd >= 0) close(w->conns[i].fd);
  return NULL;
}

/* ---- Options and the report */

static void usage(const char* self) {
  fprintf(stderr,
          "usage: %s -c CONNS -t THREADS -r RATE -d SECONDS [-w WARMUP] [-T TIMEOUT] [-o HISTOGRAM]\n"
          "       [-a ADDRESS] [-p PORT] [-P PATH]\n",
          self);
  exit(2);
}

static struct options parse_options(int argc, char** argv) {
  struct options o = {.conns = 0,
                      .threads = 1,
                      .port = 447,
                      .rate = 0,
                      .seconds = 0,
                      .warmup = 1,
                      .timeout = 5,
                      .address = "127.0.0.1",
                      .path = "/",
                      .histogram = NULL};
  int opt;
  while ((opt = getopt(argc, argv, "c:t:r:d:w:T:o:a:p:P:")) != -1) {
    switch (opt) {
      case 'c':
        o.conns = atoi(optarg);
        break;
      case 't':
        o.threads = atoi(optarg);
        break;
      case 'r':
        o.rate = atof(optarg);
        break;
      case 'd':
        o.seconds = atof(optarg);
        break;
      case 'w':
        o.warmup = atof(optarg);
        break;
      case 'T':
        o.timeout = atof(optarg);
        break;
      case 'o':
        o.histogram = optarg;
        break;
      case 'a':
        o.address = optarg;
        break;
      case 'p':
        o.port = atoi(optarg);
        break;
      case 'P':
        o.path = optarg;
        break;
      default:
        usage(argv[0]);
    }
  }
  if (optind != argc || o.conns < 1 || o.threads < 1 || o.rate <= 0 || o.seconds <= 0 || o.warmup < 0 ||
      o.timeout < 0 || strlen(o.path) > 256)
    usage(argv[0]);
  if (o.threads > o.conns) o.threads = o.conns;
  return o;
}

static double us(int64_t ns) { return (double)ns / 1000.0; }

static void write_histogram(const char* path, const struct histogram* h) {
  FILE* f = fopen(path, "w");
  if (!f) {
    perror(path);
    exit(1);
  }
  for (int b = 0; b < BUCKETS; b++)
    if (h->counts[b])
      fprintf(f, "%lld %lld %llu\n", (long long)bucket_low(b), (long long)bucket_low(b + 1) - 1,
              (unsigned long long)h->counts[b]);
  fclose(f);
}

int main(int argc, char** argv) {
  static struct options o;
  o = parse_options(argc, argv);
  opts = &o;
  request_len = (size_t)snprintf(request, sizeof request, "GET %s HTTP/1.1\r\nHost: %s:%d\r\n\r\n", o.path,
                                 o.address, o.port);
  signal(SIGPIPE, SIG_IGN);

  struct worker* workers = calloc((size_t)o.threads, sizeof *workers);
  pthread_barrier_init(&connected, NULL, (unsigned)o.threads + 1);
  pthread_barrier_init(&started, NULL, (unsigned)o.threads + 1);
  for (int i = 0; i < o.threads; i++) {
    struct worker* w = &workers[i];
    w->o = &o;
    w->id = i;
    w->count = o.conns / o.threads + (i < o.conns % o.threads);
    w->conns = calloc((size_t)w->count, sizeof *w->conns);
    w->ep = epoll_create1(0);
    if (!w->conns || w->ep < 0 || pthread_create(&w->thread, NULL, run_worker, w) != 0) {
      perror("worker");
      return 1;
    }
  }
  pthread_barrier_wait(&connected);
  /* Every connection is open before the first request is due. */
  start_ns = now_ns() + 10000000;
  measure_from_ns = start_ns + (int64_t)(o.warmup * 1e9);
  end_ns = measure_from_ns + (int64_t)(o.seconds * 1e9);
  pthread_barrier_wait(&started);

  struct histogram* latency = calloc(1, sizeof *latency);
  struct histogram* lag = calloc(1, sizeof *lag);
  uint64_t answered = 0, status_errors = 0, io_errors = 0, unanswered = 0, reconnects = 0;
  for (int i = 0; i < o.threads; i++) {
    struct worker* w = &workers[i];
    pthread_join(w->thread, NULL);
    merge(latency, &w->latency);
    merge(lag, &w->lag);
    answered += w->answered;
    status_errors += w->status_errors;
    io_errors += w->io_errors;
    unanswered += w->unanswered;
    reconnects += w->reconnects;
  }
  /* The requests due in the measured time, by the same rounding the schedule uses. */
  int64_t offered = 0;
  for (int64_t j = (int64_t)((double)(measure_from_ns - start_ns) * o.rate / 1e9) - 2; due_ns(j) < end_ns;
       j++)
    if (j >= 0 && measured(due_ns(j))) offered++;
  const uint64_t errors = status_errors + io_errors + unanswered;
  static const double qs[] = {0.50, 0.90, 0.99, 0.999, 0.9999};
  static const char* names[] = {"p50", "p90", "p99", "p99.9", "p99.99"};
  static const char* keys[] = {"p50_us", "p90_us", "p99_us", "p999_us", "p9999_us"};

  printf("offered %.0f req/s over %d connections, %d threads; %.1f s measured after %.1f s warm-up\n", o.rate,
         o.conns, o.threads, o.seconds, o.warmup);
  printf(
      "requests due %lld, answered 2xx %llu (%.1f req/s), errors %llu (status %llu, i/o %llu, unanswered "
      "%llu)\n",
      (long long)offered, (unsigned long long)answered, (double)answered / o.seconds,
      (unsigned long long)errors, (unsigned long long)status_errors, (unsigned long long)io_errors,
      (unsigned long long)unanswered);
  printf("latency from the time due, ms:");
  for (int q = 0; q < 5; q++) printf("  %s %.3f", names[q], us(percentile(latency, qs[q])) / 1000);
  printf("  max %.3f\n", us(latency->max) / 1000);
  printf("client lag (due to sent, connection free), ms: p99 %.3f  max %.3f\n",
         us(percentile(lag, 0.99)) / 1000, us(lag->max) / 1000);
  printf(
      "FIXED_RATE_RESULT offered=%lld answered=%llu errors=%llu status=%llu io=%llu unanswered=%llu "
      "reconnects=%llu seconds=%.3f rate=%.1f",
      (long long)offered, (unsigned long long)answered, (unsigned long long)errors,
      (unsigned long long)status_errors, (unsigned long long)io_errors, (unsigned long long)unanswered,
      (unsigned long long)reconnects, o.seconds, (double)answered / o.seconds);
  for (int q = 0; q < 5; q++) printf(" %s=%.1f", keys[q], us(percentile(latency, qs[q])));
  printf(" max_us=%.1f lag_p99_us=%.1f lag_max_us=%.1f\n", us(latency->max), us(percentile(lag, 0.99)),
         us(lag->max));
  if (o.histogram) write_histogram(o.histogram, latency);
  return 0;
}
