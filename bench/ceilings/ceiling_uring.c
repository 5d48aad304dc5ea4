/* The speed-of-light plaintext responder on io_uring, through the kernel's interface itself (no
 * library): one ring and one listener per thread, a multishot accept, and per connection one
 * receive in flight; each receive's request ends are answered with one send of canned responses,
 * and the send's completion starts the next receive. One io_uring_enter per loop turn submits what
 * the turn queued and waits for the next completions. Usage: ceiling_uring PORT THREADS */
#define _GNU_SOURCE
#include <linux/io_uring.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "ceiling.h"

enum kind { ACCEPT, RECV, SEND };

struct conn {
  enum kind kind;
  int fd;
  uint32_t tail; /* the last bytes of the previous receive, for ends split between two */
  size_t sent, to_send;
  char in[CEILING_READ];
};

struct ring {
  int fd;
  unsigned *sq_head, *sq_tail, sq_mask, tail; /* `tail`: entries queued, not yet published */
  unsigned *cq_head, *cq_tail, cq_mask;
  struct io_uring_sqe* sqes;
  struct io_uring_cqe* cqes;
};

static __thread struct ceiling_responses responses;

static int enter(struct ring* r, unsigned wait) {
  __atomic_store_n(r->sq_tail, r->tail, __ATOMIC_RELEASE);
  const unsigned pending = r->tail - __atomic_load_n(r->sq_head, __ATOMIC_ACQUIRE);
  return (int)syscall(__NR_io_uring_enter, r->fd, pending, wait, wait ? IORING_ENTER_GETEVENTS : 0, NULL, 0);
}

static void ring_setup(struct ring* r) {
  struct io_uring_params p = {.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN};
  r->fd = (int)syscall(__NR_io_uring_setup, 4096, &p);
  if (r->fd < 0) { /* kernels before 6.1 lack the deferred task work */
    memset(&p, 0, sizeof p);
    r->fd = (int)syscall(__NR_io_uring_setup, 4096, &p);
  }
  if (r->fd < 0 || !(p.features & IORING_FEAT_SINGLE_MMAP)) {
    perror("io_uring_setup");
    exit(1);
  }
  const size_t sq_size = p.sq_off.array + p.sq_entries * sizeof(unsigned);
  const size_t cq_size = p.cq_off.cqes + p.cq_entries * sizeof(struct io_uring_cqe);
  char* base = mmap(NULL, sq_size > cq_size ? sq_size : cq_size, PROT_READ | PROT_WRITE,
                    MAP_SHARED | MAP_POPULATE, r->fd, IORING_OFF_SQ_RING);
  r->sqes = mmap(NULL, p.sq_entries * sizeof(struct io_uring_sqe), PROT_READ | PROT_WRITE,
                 MAP_SHARED | MAP_POPULATE, r->fd, IORING_OFF_SQES);
  if (base == MAP_FAILED || r->sqes == MAP_FAILED) {
    perror("mmap");
    exit(1);
  }
  r->sq_head = (unsigned*)(base + p.sq_off.head);
  r->sq_tail = (unsigned*)(base + p.sq_off.tail);
  r->sq_mask = *(unsigned*)(base + p.sq_off.ring_mask);
  unsigned* array = (unsigned*)(base + p.sq_off.array);
  for (unsigned i = 0; i < p.sq_entries; i++) array[i] = i; /* ring positions map to entries 1:1 */
  r->tail = *r->sq_tail;
  r->cq_head = (unsigned*)(base + p.cq_off.head);
  r->cq_tail = (unsigned*)(base + p.cq_off.tail);
  r->cq_mask = *(unsigned*)(base + p.cq_off.ring_mask);
  r->cqes = (struct io_uring_cqe*)(base + p.cq_off.cqes);
}

static struct io_uring_sqe* sqe(struct ring* r, struct conn* c, int op, int fd) {
  while (r->tail - __atomic_load_n(r->sq_head, __ATOMIC_ACQUIRE) > r->sq_mask) enter(r, 0);
  struct io_uring_sqe* e = &r->sqes[r->tail++ & r->sq_mask];
  memset(e, 0, sizeof *e);
  e->opcode = (uint8_t)op;
  e->fd = fd;
  e->user_data = (uint64_t)(uintptr_t)c;
  return e;
}

static void add_accept(struct ring* r, struct conn* listener) {
  sqe(r, listener, IORING_OP_ACCEPT, listener->fd)->ioprio = IORING_ACCEPT_MULTISHOT;
}

static void add_recv(struct ring* r, struct conn* c) {
  struct io_uring_sqe* e = sqe(r, c, IORING_OP_RECV, c->fd);
  e->addr = (uint64_t)(uintptr_t)c->in;
  e->len = sizeof c->in;
  c->kind = RECV;
}

static void add_send(struct ring* r, struct conn* c) {
  struct io_uring_sqe* e = sqe(r, c, IORING_OP_SEND, c->fd);
  e->addr = (uint64_t)(uintptr_t)(responses.text + c->sent);
  e->len = (unsigned)(c->to_send - c->sent);
  e->msg_flags = MSG_NOSIGNAL;
  c->kind = SEND;
}

static void drop(struct conn* c) {
  close(c->fd);
  free(c);
}

static void complete(struct ring* r, struct conn* c, int res, unsigned flags) {
  switch (c->kind) {
    case ACCEPT: {
      if (!(flags & IORING_CQE_F_MORE)) add_accept(r, c);
      if (res < 0) return;
      const int one = 1;
      setsockopt(res, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      struct conn* n = malloc(sizeof *n);
      if (!n) {
        close(res);
        return;
      }
      n->fd = res;
      n->tail = 0;
      add_recv(r, n);
      return;
    }
    case RECV: {
      if (res <= 0) return drop(c);
      const size_t ends = ceiling_count_ends(c->in, (size_t)res, &c->tail);
      if (!ends) return add_recv(r, c);
      c->sent = 0;
      c->to_send = ends * responses.length;
      return add_send(r, c);
    }
    case SEND:
      if (res < 0) return drop(c);
      c->sent += (size_t)res;
      return c->sent < c->to_send ? add_send(r, c) : add_recv(r, c);
  }
}

static void* loop(void* arg) {
  struct conn listener = {.kind = ACCEPT, .fd = ceiling_listen(*(const int*)arg, 0)};
  struct ring r;
  ring_setup(&r);
  add_accept(&r, &listener);
  for (;;) {
    enter(&r, 1);
    ceiling_refresh(&responses);
    unsigned head = *r.cq_head;
    const unsigned tail = __atomic_load_n(r.cq_tail, __ATOMIC_ACQUIRE);
    for (; head != tail; head++) {
      const struct io_uring_cqe* e = &r.cqes[head & r.cq_mask];
      complete(&r, (struct conn*)(uintptr_t)e->user_data, e->res, e->flags);
    }
    __atomic_store_n(r.cq_head, head, __ATOMIC_RELEASE);
  }
  return NULL;
}

int main(int argc, char** argv) { return ceiling_main(argc, argv, loop); }
