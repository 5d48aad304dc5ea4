// Tests of the connection's output queue: runs of appends (copied and referenced, small and past
// the room the queue starts with) interleaved with partial sends, each checked against the plain
// concatenation of what was appended: the bytes gathered, in order, and the iovecs they take.
#include "server/out_queue.hpp"

#include <gtest/gtest.h>
#include <sys/uio.h>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace {

// One step: append a copy, append by reference, or send (consume) up to `n` bytes.
struct op {
  enum kind { copy, ref, send } what;
  std::string bytes;  // for copy and ref
  std::size_t n = 0;  // for send
};

// The gathered bytes and how many iovecs they came in.
struct gathered {
  std::string bytes;
  int iovecs = 0;
};

gathered gather_all(const http::out_queue& q) {
  gathered g;
  iovec iov[256];
  g.iovecs = q.gather(iov, 256);
  for (int i = 0; i < g.iovecs; ++i)
    g.bytes.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
  return g;
}

struct row {
  const char* name;
  std::vector<op> ops;
  int iovecs;  // what the bytes left at the end take
};

std::string bytes_of(std::size_t n, char first) {
  std::string s(n, '\0');
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>(first + i % 23);
  return s;
}

TEST(out_queue, gathers_what_was_appended_in_order) {
  const std::string big_ref = bytes_of(http::out_queue::copy_limit, 'R');
  const row rows[] = {
      {"copies join into one iovec", {{op::copy, "ab"}, {op::copy, "cd"}, {op::copy, "e"}}, 1},
      {"an empty copy adds nothing", {{op::copy, ""}, {op::copy, "ab"}, {op::copy, ""}}, 1},
      {"copies past the first room stay whole and joined",
       {{op::copy, bytes_of(3000, 'a')}, {op::copy, bytes_of(3000, 'b')}, {op::copy, "z"}},
       1},
      {"a copy larger than twice the room", {{op::copy, "x"}, {op::copy, bytes_of(20000, 'c')}}, 1},
      {"a reference between copies splits them",
       {{op::copy, "head"}, {op::ref, big_ref}, {op::copy, "tail"}, {op::copy, "more"}},
       3},
      {"a small reference is copied and joins", {{op::copy, "head"}, {op::ref, "tiny"}, {op::copy, "!"}}, 1},
      {"a partial send, then copies",
       {{op::copy, "abcdef"}, {op::send, "", 2}, {op::copy, "gh"}, {op::copy, bytes_of(5000, 'd')}},
       1},
      {"a full send empties the queue, copies start again",
       {{op::copy, bytes_of(5000, 'e')}, {op::send, "", 5000}, {op::copy, "ab"}, {op::copy, "cd"}},
       1},
      {"a send into a reference, then copies",
       {{op::copy, "ab"}, {op::ref, big_ref}, {op::send, "", 10}, {op::copy, "cd"}, {op::copy, "ef"}},
       2},
      {"a send up to a reference, then copies",
       {{op::copy, "ab"}, {op::ref, big_ref}, {op::send, "", 2}, {op::copy, bytes_of(4000, 'f')}},
       2},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    http::out_queue q;
    std::string want;
    for (const op& o : r.ops) {
      switch (o.what) {
        case op::copy:
          q.append(o.bytes);
          want += o.bytes;
          break;
        case op::ref:
          q.append_ref(o.bytes);
          want += o.bytes;
          break;
        case op::send:
          q.consume(o.n);
          want.erase(0, o.n);
          break;
      }
      ASSERT_EQ(q.pending(), want.size());
      ASSERT_EQ(gather_all(q).bytes, want);
    }
    EXPECT_EQ(gather_all(q).iovecs, r.iovecs);
  }
}

// A failed queue drops what it held and takes nothing more; reset() makes it usable again, also
// after it grew far past its usual room.
TEST(out_queue, fail_and_reset) {
  http::out_queue q;
  q.append(bytes_of(100000, 'g'));
  q.fail();
  EXPECT_TRUE(q.empty());
  q.append("ignored");
  EXPECT_TRUE(q.empty());
  q.reset();
  q.append("ab");
  q.append("cd");
  EXPECT_EQ(gather_all(q).bytes, "abcd");
  q.append(bytes_of(100000, 'h'));
  q.reset();
  EXPECT_TRUE(q.empty());
  q.append("ef");
  const gathered g = gather_all(q);
  EXPECT_EQ(g.bytes, "ef");
  EXPECT_EQ(g.iovecs, 1);
}

}  // namespace
