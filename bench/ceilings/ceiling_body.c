/* The speed-of-light responder for large bodies, on epoll: every request is answered with the head
 * hellod sends for a body of BYTES random bytes (1 MiB by default) and the body itself, in one chunk.
 * The body and the chunk's closing lines lie in an in-memory file and go out with one sendfile(2) per
 * response, after one send of the head: the kernel hands the file's pages to the socket without
 * copying them. Of the paths tried for sending the same bytes again and again (copies from ordinary
 * or huge-page memory, MSG_ZEROCOPY, vmsplice into a pipe with tee and splice per response, files
 * on disk or on a tmpfs with huge pages), none sent more over loopback for less. One loop per
 * thread, each with its own listener; a connection answers one request at a time and reads the next
 * once its answer has gone. Usage: ceiling_body PORT THREADS [BYTES] */
#define _GNU_SOURCE
#include <errno.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/mman.h>
#include <sys/sendfile.h>
#include <unistd.h>

#include "ceiling.h"

#define HEAD_MAX 256

/* Between "\r\n\r\n" of the head and the body: the body's one chunk and, after it, the last chunk. */
static const char chunk_end[] = "\r\n0\r\n\r\n";

static size_t body_size = 1048576;
static int body_fd;      /* body_size bytes, then chunk_end */
static size_t file_size; /* body_size + the length of chunk_end */

/* One connection's progress through its answer; `queued`: request ends not yet answered. */
struct conn {
  uint32_t tail;
  uint32_t queued;
  size_t head_sent; /* of the head */
  off_t offset;     /* in the file; file_size when the answer is not under way */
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

static void make_body(void) {
  body_fd = memfd_create("ceiling-body", MFD_CLOEXEC);
  file_size = body_size + sizeof chunk_end - 1;
  if (body_fd < 0 || ftruncate(body_fd, (off_t)file_size) != 0) {
    perror("memfd");
    exit(1);
  }
  char* p = mmap(NULL, file_size, PROT_READ | PROT_WRITE, MAP_SHARED, body_fd, 0);
  if (p == MAP_FAILED) {
    perror("mmap");
    exit(1);
  }
  uint64_t x = (uint64_t)time(NULL) | 1; /* xorshift: the bytes only have to look random */
  for (size_t i = 0; i < body_size; i++) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    p[i] = (char)x;
  }
  memcpy(p + body_size, chunk_end, sizeof chunk_end - 1);
  munmap(p, file_size);
}

/* Sends what the answers under way still need: 1 when the socket is full, 0 when the connection
 * has nothing left to send, -1 when it failed. */
static int answer(int fd, struct conn* c) {
  while (c->queued > 0) {
    if (c->offset == (off_t)file_size) { /* the next answer */
      c->head_sent = 0;
      c->offset = 0;
    }
    while (c->head_sent < head.length) {
      const ssize_t w =
          send(fd, head.text + c->head_sent, head.length - c->head_sent, MSG_MORE | MSG_NOSIGNAL);
      if (w < 0) return errno == EAGAIN ? 1 : -1;
      c->head_sent += (size_t)w;
    }
    while (c->offset < (off_t)file_size) {
      const ssize_t w = sendfile(fd, body_fd, &c->offset, file_size - (size_t)c->offset);
      if (w < 0) return errno == EAGAIN ? 1 : -1;
    }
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
          conns[c] = (struct conn){.offset = (off_t)file_size};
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
      if (r == 0 || (r < 0 && errno != EAGAIN) || answer(fd, c) < 0) close(fd);
    }
  }
  return NULL;
}

int main(int argc, char** argv) {
  if (argc == 4) body_size = strtoull(argv[3], NULL, 10);
  if (argc < 3 || argc > 4 || body_size == 0) {
    fprintf(stderr, "usage: %s PORT THREADS [BYTES]\n", argv[0]);
    return 2;
  }
  signal(SIGPIPE, SIG_IGN); /* sendfile has no MSG_NOSIGNAL: a peer gone fails with EPIPE instead */
  conns = calloc(CEILING_MAX_FDS, sizeof *conns);
  make_body();
  char* args[] = {argv[0], argv[1], argv[2]};
  return ceiling_main(3, args, loop);
}
