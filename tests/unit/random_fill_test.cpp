// The random fill against scripted system calls: request splitting, every fallback to the device, the
// device's failures, the state kept between fills, and the blocked-read warning; then a short run on the real
// kernel.
#include "payload/random_fill.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using payload::random_ops;
using payload::random_source;

constexpr std::byte from_getrandom{0xa5};
constexpr int fake_fd = 1000;
// A read count past any block: the read gives all it was asked.
constexpr long all_asked = std::numeric_limits<long>::max();

// Device bytes carry their position in the read stream, so a test can tell where each byte came from.
std::byte device_byte(std::size_t stream_pos) {
  return std::byte(static_cast<unsigned char>(stream_pos % 251 + 1));
}

// Scripted system calls. A script entry is what the next call returns, a count or a negated errno value; an
// empty script means "all asked".
struct fake_kernel {
  struct getrandom_call {
    const std::byte* data;
    std::size_t size;
  };
  std::vector<getrandom_call> getrandom_calls;
  std::deque<long> getrandom_script;
  std::chrono::milliseconds getrandom_delay{0};

  std::vector<std::string> opened;
  std::deque<int> open_errors;  // errors returned before an open succeeds

  int reads = 0;
  std::size_t device_pos = 0;
  std::deque<long> read_script;
  std::vector<int> closed;
  std::string stderr_text;

  random_ops ops(std::chrono::steady_clock::duration warn_after = 1h) {
    random_ops o;
    o.getrandom = [this](std::span<std::byte> b) {
      getrandom_calls.push_back({b.data(), b.size()});
      if (getrandom_delay.count() > 0) std::this_thread::sleep_for(getrandom_delay);
      long r = static_cast<long>(b.size());
      if (!getrandom_script.empty()) {
        r = getrandom_script.front();
        getrandom_script.pop_front();
      }
      // Only small blocks are painted, so the 32 MiB split tests stay cheap.
      if (r >= 0 && b.size() <= 4096) std::fill_n(b.begin(), r, from_getrandom);
      return r;
    };
    o.open_read_only = [this](const char* path) -> long {
      opened.emplace_back(path);
      if (!open_errors.empty()) {
        const int e = open_errors.front();
        open_errors.pop_front();
        return -e;
      }
      return fake_fd;
    };
    o.read = [this](int fd, std::span<std::byte> b) {
      ++reads;
      EXPECT_EQ(fd, fake_fd);
      long r = all_asked;
      if (!read_script.empty()) {
        r = read_script.front();
        read_script.pop_front();
      }
      if (r >= 0) {
        const auto n = std::min(static_cast<std::size_t>(r), b.size());
        for (std::size_t i = 0; i < n; ++i) b[i] = device_byte(device_pos + i);
        device_pos += n;
        r = static_cast<long>(n);
      }
      return r;
    };
    o.close = [this](int fd) { closed.push_back(fd); };
    o.write_stderr = [this](std::string_view s) { stderr_text += s; };
    o.warn_after = warn_after;
    return o;
  }
};

bool all_from_device(const std::vector<std::byte>& block) {
  for (std::size_t i = 0; i < block.size(); ++i)
    if (block[i] != device_byte(i)) return false;
  return true;
}

TEST(random_fill, getrandom_fills_whole_block_in_one_request) {
  fake_kernel k;
  std::vector<std::byte> block(300);
  {
    random_source src(k.ops());
    EXPECT_TRUE(src.fill(block).ok());
  }
  ASSERT_EQ(k.getrandom_calls.size(), 1u);
  EXPECT_EQ(k.getrandom_calls[0].data, block.data());
  EXPECT_EQ(k.getrandom_calls[0].size, 300u);
  EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](std::byte b) { return b == from_getrandom; }));
  EXPECT_TRUE(k.opened.empty());
  EXPECT_TRUE(k.closed.empty());
  EXPECT_EQ(k.stderr_text, "");
}

TEST(random_fill, empty_block_makes_no_call_and_starts_no_timer) {
  fake_kernel k;
  random_source src(k.ops(0ms));
  EXPECT_TRUE(src.fill({}).ok());
  EXPECT_TRUE(k.getrandom_calls.empty());
  EXPECT_TRUE(k.opened.empty());
  EXPECT_EQ(k.stderr_text, "");
}

// 2^25 - 1 is the largest request; one byte more needs a second request for the tail.
TEST(random_fill, splits_at_largest_request) {
  constexpr std::size_t most = payload::max_getrandom_request;
  static_assert(most == 33554431);
  struct split_case {
    std::size_t size;
    std::vector<std::size_t> requests;
  };
  const split_case cases[] = {
      {1, {1}},
      {most, {most}},
      {most + 1, {most, 1}},
      {2 * most + 5, {most, most, 5}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    fake_kernel k;
    std::vector<std::byte> block(c.size);
    random_source src(k.ops());
    EXPECT_TRUE(src.fill(block).ok());
    ASSERT_EQ(k.getrandom_calls.size(), c.requests.size());
    std::size_t offset = 0;
    for (std::size_t i = 0; i < c.requests.size(); ++i) {
      EXPECT_EQ(k.getrandom_calls[i].data, block.data() + offset);  // front to back, no gap, no overlap
      EXPECT_EQ(k.getrandom_calls[i].size, c.requests[i]);
      offset += c.requests[i];
    }
    EXPECT_TRUE(k.opened.empty());
  }
}

// Any request that is not exactly satisfied sends the whole block to the device, from its first byte.
TEST(random_fill, failed_getrandom_falls_back_to_device) {
  struct fallback_case {
    const char* name;
    long first;
  };
  const fallback_case cases[] = {
      {"short count", 299},    {"zero count", 0},        {"I/O error", -EIO},
      {"interrupted", -EINTR}, {"would block", -EAGAIN},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_kernel k;
    k.getrandom_script = {c.first};
    std::vector<std::byte> block(300);
    random_source src(k.ops());
    EXPECT_TRUE(src.fill(block).ok());
    EXPECT_EQ(k.getrandom_calls.size(), 1u);
    EXPECT_EQ(k.opened, std::vector<std::string>{"/dev/urandom"});
    EXPECT_TRUE(all_from_device(block));

    // getrandom still exists, so the next fill tries it again; the device stays open.
    EXPECT_TRUE(src.fill(block).ok());
    EXPECT_EQ(k.getrandom_calls.size(), 2u);
    EXPECT_EQ(k.opened.size(), 1u);
  }
}

TEST(random_fill, short_second_request_refills_from_first_byte) {
  fake_kernel k;
  k.getrandom_script = {static_cast<long>(payload::max_getrandom_request), 0};
  std::vector<std::byte> block(payload::max_getrandom_request + 1);
  random_source src(k.ops());
  EXPECT_TRUE(src.fill(block).ok());
  EXPECT_EQ(k.getrandom_calls.size(), 2u);
  EXPECT_EQ(k.device_pos, block.size());
  EXPECT_TRUE(all_from_device(block));
}

TEST(random_fill, missing_getrandom_is_never_tried_again) {
  fake_kernel k;
  k.getrandom_script = {-ENOSYS};
  std::vector<std::byte> first(100), second(50);
  {
    random_source src(k.ops());
    EXPECT_TRUE(src.fill(first).ok());
    EXPECT_TRUE(src.fill(second).ok());
    EXPECT_EQ(k.getrandom_calls.size(), 1u);
    EXPECT_EQ(k.opened.size(), 1u);  // opened once, kept open
    EXPECT_EQ(k.reads, 2);
    EXPECT_TRUE(all_from_device(first));
    EXPECT_EQ(second[0], device_byte(100));
  }
  EXPECT_EQ(k.closed, std::vector<int>{fake_fd});
}

// The device may hand out less than asked, say "try again", or be interrupted; reading goes on to the end.
TEST(random_fill, device_reads_go_on_until_block_is_full) {
  fake_kernel k;
  k.getrandom_script = {-ENOSYS};
  k.open_errors = {EINTR, EINTR};
  k.read_script = {7, -EAGAIN, -EINTR, 1, -EAGAIN, all_asked};
  std::vector<std::byte> block(100);
  random_source src(k.ops());
  EXPECT_TRUE(src.fill(block).ok());
  EXPECT_EQ(k.opened.size(), 3u);
  EXPECT_EQ(k.reads, 6);
  EXPECT_TRUE(all_from_device(block));
}

TEST(random_fill, device_failures_are_reported) {
  struct failure_case {
    const char* name;
    int open_error;
    std::deque<long> reads;
    std::string step;
    int error;
    std::string text;
  };
  const failure_case cases[] = {
      {"device missing",
       ENOENT,
       {},
       "open /dev/urandom",
       ENOENT,
       "open /dev/urandom: no such file or directory"},
      {"open refused", EACCES, {}, "open /dev/urandom", EACCES, "open /dev/urandom: permission denied"},
      {"end of file at once", 0, {0}, "read /dev/urandom", 0, "read /dev/urandom: unexpected end of file"},
      {"end of file midway", 0, {40, 0}, "read /dev/urandom", 0, "read /dev/urandom: unexpected end of file"},
      {"read error", 0, {40, -EIO}, "read /dev/urandom", EIO, "read /dev/urandom: input/output error"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake_kernel k;
    k.getrandom_script = {10};
    if (c.open_error != 0) k.open_errors = {c.open_error};
    k.read_script = c.reads;
    std::vector<std::byte> block(100);
    random_source src(k.ops());
    const io::status e = src.fill(block);
    ASSERT_FALSE(e.ok());
    EXPECT_TRUE(e.text().starts_with(c.step + ": ")) << e.text();
    EXPECT_EQ(e.code(), c.error);
    EXPECT_EQ(e.text(), c.text);
  }
}

// A device that failed to open is tried again by the next fill; one that opened is not reopened.
TEST(random_fill, device_open_is_retried_only_after_failure) {
  fake_kernel k;
  k.getrandom_script = {-ENOSYS};
  k.open_errors = {EMFILE};
  std::vector<std::byte> block(10);
  random_source src(k.ops());
  EXPECT_FALSE(src.fill(block).ok());
  EXPECT_TRUE(src.fill(block).ok());
  EXPECT_TRUE(src.fill(block).ok());
  EXPECT_EQ(k.opened.size(), 2u);
}

TEST(random_fill, warns_once_when_first_read_blocks) {
  fake_kernel k;
  k.getrandom_delay = 300ms;
  std::vector<std::byte> block(16);
  random_source src(k.ops(1ms));
  EXPECT_TRUE(src.fill(block).ok());
  EXPECT_EQ(k.stderr_text, "getrandom: blocked for 60 seconds waiting to read random data from the kernel\n");
  EXPECT_TRUE(std::all_of(block.begin(), block.end(), [](std::byte b) { return b == from_getrandom; }));

  // Only the first read is watched: a slow read later says nothing more.
  EXPECT_TRUE(src.fill(block).ok());
  EXPECT_EQ(k.stderr_text, std::string(payload::blocked_warning));
}

// The watch is cancelled when the read returns: with an hour's delay this test ends at once, and says
// nothing.
TEST(random_fill, quick_first_read_does_not_warn) {
  fake_kernel k;
  std::vector<std::byte> block(16);
  random_source src(k.ops(1h));
  EXPECT_TRUE(src.fill(block).ok());
  EXPECT_EQ(k.stderr_text, "");
}

TEST(random_fill, real_kernel_gives_distinct_blocks) {
  std::vector<std::byte> a(4096), b(4096);
  EXPECT_TRUE(payload::fill_random(a).ok());
  EXPECT_TRUE(payload::fill_random(b).ok());
  EXPECT_NE(a, b);
  EXPECT_TRUE(payload::fill_random({}).ok());
}

TEST(random_fill, real_device_fallback) {
  random_ops ops = payload::system_random_ops();
  ops.getrandom = [](std::span<std::byte>) -> long { return -ENOSYS; };
  random_source src(std::move(ops));
  std::vector<std::byte> a(100000);
  EXPECT_TRUE(src.fill(a).ok());
  // About 390 zero bytes are expected; a block left unfilled, even in part, shows far more.
  EXPECT_LT(std::count(a.begin(), a.end(), std::byte{0}), 1000);
}

}  // namespace
