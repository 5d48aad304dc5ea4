/* The speed-of-light plaintext responder on epoll: one loop per thread, each with its own listener;
 * per readable connection one read, and one write carrying a canned response for every request end
 * in it. Usage: ceiling_epoll PORT THREADS */
#define _GNU_SOURCE
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <unistd.h>

#include "ceiling.h"

/* The ends' carry of each connection, by descriptor. */
static __thread uint32_t tails[CEILING_MAX_FDS];
static __thread struct ceiling_responses responses;
static __thread char in[CEILING_READ];

static void* loop(void* arg) {
  const int listener = ceiling_listen(*(const int*)arg, SOCK_NONBLOCK);
  const int ep = epoll_create1(0);
  struct epoll_event ev = {.events = EPOLLIN, .data.fd = listener};
  epoll_ctl(ep, EPOLL_CTL_ADD, listener, &ev);
  const int one = 1;
  struct epoll_event events[512];
  for (;;) {
    const int n = epoll_wait(ep, events, 512, -1);
    ceiling_refresh(&responses);
    for (int i = 0; i < n; i++) {
      const int fd = events[i].data.fd;
      if (fd == listener) {
        int c;
        while ((c = ceiling_accept(listener)) >= 0) {
          setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          tails[c] = 0;
          struct epoll_event ce = {.events = EPOLLIN | EPOLLRDHUP, .data.fd = c};
          epoll_ctl(ep, EPOLL_CTL_ADD, c, &ce);
        }
        continue;
      }
      const ssize_t r = read(fd, in, sizeof in);
      if (r <= 0) {
        close(fd);
        continue;
      }
      const size_t ends = ceiling_count_ends(in, (size_t)r, &tails[fd]);
      /* The socket's buffer takes a few kilobytes at once; a short write drops the rest, as a
       * ceiling may: the load generators here never fill it. */
      if (ends && write(fd, responses.text, ends * responses.length) < 0) close(fd);
    }
  }
  return NULL;
}

int main(int argc, char** argv) { return ceiling_main(argc, argv, loop); }
