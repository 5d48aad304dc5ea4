/* What both speed-of-light responders share: the listener each loop opens on the port, the canned
 * response repeated enough times that any one read's answers go out in one send, and the count of
 * request ends ("\r\n\r\n") in what arrives. A ceiling parses nothing else: any real server does at
 * least this work for each request. */
#ifndef CEILING_H
#define CEILING_H

#ifndef _GNU_SOURCE
#define _GNU_SOURCE
#endif
#include <netinet/in.h>
#include <pthread.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

/* The longest response: the Date is always 29 characters, so every response has the same length. */
#define CEILING_RESPONSE_MAX 160
/* A read of N bytes holds at most N / 4 request ends. */
#define CEILING_READ 4096
#define CEILING_COPIES (CEILING_READ / 4)

struct ceiling_responses {
  time_t second; /* the second the Date names */
  size_t length; /* of one response */
  char text[CEILING_RESPONSE_MAX * CEILING_COPIES];
};

/* Writes the responses for the current second, when the second has changed since the last call.
 * The length never changes, so a send still reading the old copies sends whole responses. */
static inline void ceiling_refresh(struct ceiling_responses* r) {
  const time_t now = time(NULL);
  if (now == r->second) return;
  struct tm tm;
  gmtime_r(&now, &tm);
  char date[64];
  strftime(date, sizeof date, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  char one[CEILING_RESPONSE_MAX];
  const int n = snprintf(one, sizeof one,
                         "HTTP/1.1 200 OK\r\nDate: %s\r\nContent-Length: 12\r\n"
                         "Content-Type: text/plain; charset=utf-8\r\n\r\nHello,World!",
                         date);
  for (size_t i = 0; i < CEILING_COPIES; i++) memcpy(r->text + i * (size_t)n, one, (size_t)n);
  r->length = (size_t)n;
  r->second = now;
}

/* The request ends in p[0..n), with `tail` carrying the last three bytes of the connection's
 * previous read (lowest byte the latest), so that an end split between two reads still counts. */
static inline size_t ceiling_count_ends(const char* p, size_t n, uint32_t* tail) {
  size_t ends = 0;
  for (const char* q = p; (q = memchr(q, '\n', (size_t)(p + n - q))) != NULL; q++) {
    const size_t i = (size_t)(q - p);
    uint32_t before = 0; /* the three bytes before the '\n', lowest byte the nearest */
    for (size_t k = 1; k <= 3; k++) {
      const uint8_t b = k <= i ? (uint8_t)p[i - k] : (uint8_t)(*tail >> (8 * (k - i - 1)));
      before |= (uint32_t)b << (8 * (k - 1));
    }
    if (before == 0x0d0a0dU) ends++; /* "\r\n\r", nearest byte lowest */
  }
  for (size_t i = n < 3 ? 0 : n - 3; i < n; i++) *tail = (*tail << 8) | (uint8_t)p[i];
  return ends;
}

/* A listener of its own for each loop (the kernel spreads connections over them), on IPv6 and IPv4. */
static inline int ceiling_listen(int port, int flags) {
  const int s = socket(AF_INET6, SOCK_STREAM | flags, 0);
  const int one = 1, zero = 0;
  setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  setsockopt(s, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one);
  setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  struct sockaddr_in6 a = {
      .sin6_family = AF_INET6, .sin6_port = htons((uint16_t)port), .sin6_addr = in6addr_any};
  if (s < 0 || bind(s, (struct sockaddr*)&a, sizeof a) != 0 || listen(s, 4096) != 0) {
    perror("listen");
    exit(1);
  }
  return s;
}

/* Per-connection state is kept by descriptor, in arrays of this many. */
#define CEILING_MAX_FDS 65536

/* The next connection waiting on the non-blocking `listener`, or -1 when none is left; one whose
 * descriptor is past CEILING_MAX_FDS is closed. */
static inline int ceiling_accept(int listener) {
  int c;
  while ((c = accept4(listener, NULL, NULL, SOCK_NONBLOCK)) >= CEILING_MAX_FDS) close(c);
  return c;
}

/* Runs `loop` on THREADS threads (this one included), each with the PORT: "NAME PORT THREADS". */
static inline int ceiling_main(int argc, char** argv, void* (*loop)(void*)) {
  if (argc != 3) {
    fprintf(stderr, "usage: %s PORT THREADS\n", argv[0]);
    return 2;
  }
  static int port;
  port = atoi(argv[1]);
  const int threads = atoi(argv[2]);
  for (int i = 1; i < threads; i++) {
    pthread_t t;
    if (pthread_create(&t, NULL, loop, &port) != 0) {
      perror("pthread_create");
      return 1;
    }
  }
  loop(&port);
  return 0;
}

#endif
