/* The speed-of-light plaintext responder on io_uring, through the kernel's interface itself (no
 * library): one ring and one listener per thread, a multishot accept, and per connection one
 * receive in flight; each receive's request ends are answered with one send of canned responses
 * (one send in flight per connection, what arrives meanwhile is owed to the next). One
 * io_uring_enter per loop turn submits what the turn queued and waits for the next completions.
 *
 * A receive takes one of two paths, chosen each time it is armed by how many connections the loop
 * holds:
 * - Up to OWN_BUFFERS_UP_TO connections, a single receive into the connection's own buffer, armed
 *   when the send of the previous answers has completed. By then the next request has usually
 *   arrived, so the receive completes at once when it is submitted, without waiting on the socket.
 * - Past that, the connections' own buffers no longer stay in the cache (16,384 of 4 KiB are 64 MiB,
 *   each in a page of its own), and a loop with thousands of receives completing in one turn
 *   overflows its completion ring. So the connection keeps one multishot receive armed instead,
 *   into buffers the loop provides to the kernel: few, shared by every connection, each given back
 *   as soon as its request ends are counted, so the memory a receive writes is in the cache however
 *   many connections there are, and a receive posts its completion only when data has arrived.
 * Usage: ceiling_uring PORT THREADS */
#define _GNU_SOURCE
#include <errno.h>
#include <linux/io_uring.h>
#include <netinet/tcp.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "ceiling.h"

/* The most connections a loop serves on their own buffers: 4 MiB of them, measured cheaper than the
 * provided buffers at 256 connections and dearer at 16,384. */
#define OWN_BUFFERS_UP_TO 1024
/* Provided receive buffers per loop (a power of two), each CEILING_READ bytes. The kernel fills one
 * per completion and a turn brings a few dozen; when they run out, a receive ends with ENOBUFS and
 * is armed again. */
#define BUFFERS 256
#define BUFFER_GROUP 0
#define RING_ENTRIES 4096

/* What a completion is for, in the low bits of its user_data beside the connection's address. */
enum kind { ACCEPT, RECV, SEND };

struct conn {
  int fd;
  int receiving;  /* a receive is in flight */
  int closing;    /* the peer has gone: freed once no send is in flight */
  uint32_t tail;  /* the last bytes of the previous receive, for ends split between two */
  size_t owed;    /* response bytes not yet sent */
  size_t phase;   /* where in a response the next byte to send is */
  size_t sending; /* bytes of the send in flight, 0 when none */
  char* own;      /* the connection's own receive buffer (CEILING_READ bytes), or NULL */
};

struct ring {
  int fd;
  unsigned *sq_head, *sq_tail, sq_mask, tail; /* `tail`: entries queued, not yet published */
  unsigned *cq_head, *cq_tail, cq_mask;
  struct io_uring_sqe* sqes;
  struct io_uring_cqe* cqes;
  struct io_uring_buf_ring* buffers; /* the provided buffers' ring */
  uint16_t buffers_tail;             /* buffers given back, published at the next enter */
  char* memory;                      /* BUFFERS buffers of CEILING_READ bytes */
  unsigned connections;              /* open connections of this loop */
  int listener;
};

static __thread struct ceiling_responses responses;

static int enter(struct ring* r, unsigned wait) {
  __atomic_store_n(&r->buffers->tail, r->buffers_tail, __ATOMIC_RELEASE);
  __atomic_store_n(r->sq_tail, r->tail, __ATOMIC_RELEASE);
  const unsigned pending = r->tail - __atomic_load_n(r->sq_head, __ATOMIC_ACQUIRE);
  return (int)syscall(__NR_io_uring_enter, r->fd, pending, wait, wait ? IORING_ENTER_GETEVENTS : 0, NULL, 0);
}

static void give_back(struct ring* r, unsigned id) {
  struct io_uring_buf* b = &r->buffers->bufs[r->buffers_tail & (BUFFERS - 1)];
  b->addr = (uint64_t)(uintptr_t)(r->memory + (size_t)id * CEILING_READ);
  b->len = CEILING_READ;
  b->bid = (uint16_t)id;
  r->buffers_tail++;
}

static void* map(size_t size) {
  void* p = mmap(NULL, size, PROT_READ | PROT_WRITE, MAP_ANONYMOUS | MAP_PRIVATE | MAP_POPULATE, -1, 0);
  if (p == MAP_FAILED) {
    perror("mmap");
    exit(1);
  }
  return p;
}

static void ring_setup(struct ring* r) {
  struct io_uring_params p = {.flags = IORING_SETUP_SINGLE_ISSUER | IORING_SETUP_DEFER_TASKRUN};
  r->fd = (int)syscall(__NR_io_uring_setup, RING_ENTRIES, &p);
  if (r->fd < 0) { /* kernels before 6.1 lack the deferred task work */
    memset(&p, 0, sizeof p);
    r->fd = (int)syscall(__NR_io_uring_setup, RING_ENTRIES, &p);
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

  /* The provided buffers: a ring of one page, and the buffers themselves (kernels since 5.19). */
  r->buffers = map(BUFFERS * sizeof(struct io_uring_buf));
  r->memory = map((size_t)BUFFERS * CEILING_READ);
  struct io_uring_buf_reg reg = {
      .ring_addr = (uint64_t)(uintptr_t)r->buffers, .ring_entries = BUFFERS, .bgid = BUFFER_GROUP};
  if (syscall(__NR_io_uring_register, r->fd, IORING_REGISTER_PBUF_RING, &reg, 1) != 0) {
    perror("io_uring_register(IORING_REGISTER_PBUF_RING)");
    exit(1);
  }
  r->buffers_tail = 0;
  for (unsigned i = 0; i < BUFFERS; i++) give_back(r, i);
  r->connections = 0;
}

static struct io_uring_sqe* sqe(struct ring* r, struct conn* c, enum kind kind, int op, int fd) {
  while (r->tail - __atomic_load_n(r->sq_head, __ATOMIC_ACQUIRE) > r->sq_mask) enter(r, 0);
  struct io_uring_sqe* e = &r->sqes[r->tail++ & r->sq_mask];
  memset(e, 0, sizeof *e);
  e->opcode = (uint8_t)op;
  e->fd = fd;
  e->user_data = (uint64_t)(uintptr_t)c | (uint64_t)kind;
  return e;
}

static void add_accept(struct ring* r) {
  sqe(r, NULL, ACCEPT, IORING_OP_ACCEPT, r->listener)->ioprio = IORING_ACCEPT_MULTISHOT;
}

/* The connection's next receive, on the path its loop's count of connections calls for. */
static void add_recv(struct ring* r, struct conn* c) {
  struct io_uring_sqe* e = sqe(r, c, RECV, IORING_OP_RECV, c->fd);
  c->receiving = 1;
  if (r->connections <= OWN_BUFFERS_UP_TO && (c->own || (c->own = malloc(CEILING_READ)))) {
    e->addr = (uint64_t)(uintptr_t)c->own;
    e->len = CEILING_READ;
    return;
  }
  free(c->own);
  c->own = NULL;
  e->flags = IOSQE_BUFFER_SELECT;
  e->buf_group = BUFFER_GROUP;
  e->ioprio = IORING_RECV_MULTISHOT | IORING_RECVSEND_POLL_FIRST;
}

/* What is owed from `phase` on, at most the canned copies' length. */
static void add_send(struct ring* r, struct conn* c) {
  const size_t room = responses.length * CEILING_COPIES - c->phase;
  c->sending = c->owed < room ? c->owed : room;
  struct io_uring_sqe* e = sqe(r, c, SEND, IORING_OP_SEND, c->fd);
  e->addr = (uint64_t)(uintptr_t)(responses.text + c->phase);
  e->len = (unsigned)c->sending;
  e->msg_flags = MSG_NOSIGNAL;
}

static void drop(struct ring* r, struct conn* c) {
  close(c->fd);
  free(c->own);
  free(c);
  r->connections--;
}

static void on_accept(struct ring* r, int res, unsigned flags) {
  if (!(flags & IORING_CQE_F_MORE)) add_accept(r);
  if (res < 0) return;
  const int one = 1;
  setsockopt(res, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  struct conn* c = calloc(1, sizeof *c);
  if (!c) {
    close(res);
    return;
  }
  c->fd = res;
  r->connections++;
  add_recv(r, c);
}

static void on_recv(struct ring* r, struct conn* c, int res, unsigned flags) {
  if (res > 0) {
    const unsigned id = flags >> IORING_CQE_BUFFER_SHIFT;
    const int provided = (flags & IORING_CQE_F_BUFFER) != 0;
    const char* in = provided ? r->memory + (size_t)id * CEILING_READ : c->own;
    const size_t ends = ceiling_count_ends(in, (size_t)res, &c->tail);
    if (provided) give_back(r, id);
    c->owed += ends * responses.length;
    if (ends && !c->sending) add_send(r, c);
  }
  if (flags & IORING_CQE_F_MORE) return; /* the multishot receive goes on */
  c->receiving = 0;
  if (res > 0 || res == -ENOBUFS) {
    if (!c->sending) add_recv(r, c); /* else once the send has completed */
    return;
  }
  c->closing = 1;
  if (!c->sending) drop(r, c);
}

static void on_send(struct ring* r, struct conn* c, int res) {
  c->sending = 0;
  if (c->closing) return drop(r, c);
  if (res < 0) {
    if (!c->receiving) return drop(r, c);
    c->owed = 0;
    shutdown(c->fd, SHUT_RDWR); /* the receive ends, and the connection with it */
    return;
  }
  c->owed -= (size_t)res;
  c->phase = (c->phase + (size_t)res) % responses.length;
  if (c->owed) return add_send(r, c);
  if (!c->receiving) add_recv(r, c);
}

static void* loop(void* arg) {
  struct ring r;
  ring_setup(&r);
  r.listener = ceiling_listen(*(const int*)arg, 0);
  add_accept(&r);
  for (;;) {
    enter(&r, 1);
    ceiling_refresh(&responses);
    unsigned head = *r.cq_head;
    const unsigned tail = __atomic_load_n(r.cq_tail, __ATOMIC_ACQUIRE);
    for (; head != tail; head++) {
      const struct io_uring_cqe* e = &r.cqes[head & r.cq_mask];
      struct conn* c = (struct conn*)(uintptr_t)(e->user_data & ~(uint64_t)3);
      switch ((enum kind)(e->user_data & 3)) {
        case ACCEPT:
          on_accept(&r, e->res, e->flags);
          break;
        case RECV:
          on_recv(&r, c, e->res, e->flags);
          break;
        case SEND:
          on_send(&r, c, e->res);
          break;
      }
    }
    __atomic_store_n(r.cq_head, head, __ATOMIC_RELEASE);
  }
  return NULL;
}

int main(int argc, char** argv) { return ceiling_main(argc, argv, loop); }
