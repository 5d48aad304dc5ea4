/* The speed-of-light responder for large bodies, on epoll: every request is answered with the head
 * hellod sends for a body of BYTES random bytes (1 MiB by default) and the body itself, in one chunk.
 * The body is put into a pipe once (vmsplice); per response, after one send of the head, tee(2)
 * duplicates that pipe's page references into the connection's own pipe and splice(2) moves them
 * into the socket, so the bytes are never copied and no page is looked up again; one more send
 * closes the chunk. A pipe holds 1 MiB at most for an unprivileged process, and so does BYTES. Of the paths
 * tried for sending the same bytes again and again (sendfile from an in-memory file, from a file on disk or
 * on a tmpfs with huge pages, copies from ordinary or huge-page memory, MSG_ZEROCOPY), this one took the
 * least server time per byte over loopback. One loop per thread, each with its own listener; a connection
 * answers one request at a time and reads the next once its answer has gone. Usage: ceiling_body PORT THREADS
 * [BYTES] */
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/uio.h>
#include <unistd.h>

#include "ceiling.h"

#define HEAD_MAX 256

/* Between "\r\n\r\n" of the head and the body: the body's one chunk and, after it, the last chunk. */
static const char chunk_end[] = "\r\n0\r\n\r\n";

static size_t body_size = 1048576;
static int body_pipe; /* the read end of a pipe holding the body */

/* One connection's progress through its answer; `queued`: request ends not yet answered. */
struct conn {
  uint32_t tail;
  uint32_t queued;
  size_t head_sent; /* of the head */
  size_t held;      /* bytes in the connection's pipe, not yet in the socket */
  size_t end_sent;  /* of chunk_end */
  int pipe[2];
  int answering;
};
static struct conn* conns;

/* The head for the current second; its length never changes. */
struct head {
  time_t second;
  size_t length;
  char text[HEAD_MAX];
};
static __thread struct head head;

static void head_refresh(void) {
  const time_t now = time(NULL);
  if (now == head.second) return;
  struct tm tm;
  gmtime_r(&now, &tm);
  char date[64];
  strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  head.length = (size_t)snprintf(head.text, sizeof head.text,
                                 "HTTP/1.1 200 OK\r\nDate: %s\r\nContent-Type: application/octet-stream\r\n"
                                 "Transfer-Encoding: chunked\r\n\r\n%zx\r\n",
                                 date, body_size);
  head.second = now;
}

/* A pipe with room for the body. */
static int make_pipe(int ends[2]) {
  if (pipe2(ends, O_NONBLOCK | O_CLOEXEC) != 0) return -1;
  if (fcntl(ends[1], F_SETPIPE_SZ, (int)body_size) >= (int)body_size) return 0;
  close(ends[0]);
  close(ends[1]);
  return -1;
}

static void make_body(void) {
  /* Never freed: the pipe refers to these pages for the life of the process. */
  char* p = mmap(NULL, body_size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  int ends[2];
  if (p == MAP_FAILED || make_pipe(ends) != 0) {
    perror("a pipe for the body");
    exit(1);
  }
  uint64_t x = (uint64_t)time(NULL) | 1; /* xorshift: the bytes only have to look random */
  for (size_t i = 0; i < body_size; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    p[i] = (char)x;
  }
  for (size_t done = 0; done < body_size;) {
    struct iovec v = {p + done, body_size - done};
    const ssize_t n = vmsplice(ends[1], &v, 1, 0);
    if (n <= 0) {
      perror("vmsplice");
      exit(1);
    }
    done += (size_t)n;
  }
  close(ends[1]);
  body_pipe = ends[0];
}

/* Sends what the answers under way still need: 1 when the socket is full, 0 when the connection
 * has nothing left to send, -1 when it failed. */
static int answer(int fd, struct conn* c) {
  while (c->queued > 0) {
    if (!c->answering) { /* the next answer */
      c->head_sent = c->end_sent = 0;
      if (tee(body_pipe, c->pipe[1], body_size, SPLICE_F_NONBLOCK) != (ssize_t)body_size) return -1;
      c->held = body_size;
      c->answering = 1;
    }
    while (c->head_sent < head.length) {
      const ssize_t w =
          send(fd, head.text + c->head_sent, head.length - c->head_sent, MSG_MORE | MSG_NOSIGNAL);
      if (w < 0) return errno == EAGAIN ? 1 : -1;
      c->head_sent += (size_t)w;
    }
    while (c->held > 0) {
      const ssize_t w = splice(c->pipe[0], NULL, fd, NULL, c->held, SPLICE_F_NONBLOCK | SPLICE_F_MORE);
      if (w < 0) return errno == EAGAIN ? 1 : -1;
      c->held -= (size_t)w;
    }
    while (c->end_sent < sizeof chunk_end - 1) {
      const ssize_t w = send(fd, chunk_end + c->end_sent, sizeof chunk_end - 1 - c->end_sent, MSG_NOSIGNAL);
      if (w < 0) return errno == EAGAIN ? 1 : -1;
      c->end_sent += (size_t)w;
    }
    c->answering = 0;
    c->queued--;
  }
  return 0;
}

static void* loop(void* arg) {
  const int listener = ceiling_listen(*(const int*)arg, SOCK_NONBLOCK);
  const int ep = epoll_create1(0);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = listener};
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  struct epoll_event events[512];
  char in[CEILING_READ];
  for (;;) {
    const int n = epoll_wait(ep, events, 512, -1);
    head_refresh();
    for (int i = 0; i < n; i++) {
      const int fd = events[i].data.fd;
      if (fd == listener) {
        int c;
        while ((c = ceiling_accept(listener)) >= 0) {
          conns[c] = (struct conn){.tail = 0};
          if (make_pipe(conns[c].pipe) != 0) {
            close(c);
            continue;
          }
          struct epoll_event ce = {.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP | EPOLLET, .data.fd = c};
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &ce);
        }
        continue;
      }
      struct conn* c = &conns[fd];
      /* Edge-triggered: everything that arrived is read now, or its edge is lost. */
      ssize_t r;
      while ((r = read(fd, in, sizeof in)) > 0)
        c->queued += (uint32_t)ceiling_count_ends(in, (size_t)r, &c->tail);
      if (r == 0 || (r < 0 && errno != EAGAIN) || answer(fd, c) < 0) {
        close(c->pipe[0]);
        close(c->pipe[1]);
        close(fd);
      }
    }
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc == 4) body_size = strtoull(argv[3], NULL, 10);
  if (argc < 3 || argc > 4 || body_size == 0 || body_size > 1048576) {
    fprintf(stderr, "usage: %s PORT THREADS [BYTES]\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN); /* splice has no MSG_NOSIGNAL: a peer gone fails with EPIPE instead */
  conns = calloc(CEILING_MAX_FDS, sizeof *conns);
  make_body();
  char* args[] = {argv[0], argv[1], argv[2]};
  return ceiling_main(3, args, loop);
}
