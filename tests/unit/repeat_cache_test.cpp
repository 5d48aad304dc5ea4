// The repeat cache's two rules: what it takes as an entry after a response, and when it gives the
// answer again or forgets it at a head's start.
#include "server/repeat_cache.hpp"

#include <gtest/gtest.h>
#include <sys/uio.h>

#include <string>
#include <string_view>

#include "http/http_date.hpp"
#include "server/out_queue.hpp"
#include "server/prepared_head.hpp"
#include "server/router.hpp"

namespace {

// A multiple of 86400, so its time of day is 00:00:00 UTC; 61 seconds later it reads 00:01:01,
// which changes the minute as well as the second in the Date text.
constexpr std::int64_t second = 1766275200;
constexpr std::string_view head = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";

// Empties the queue in rounds of at most 16 pieces. Each round consumes exactly the bytes it
// copied, so the next gather starts behind them; the loop ends once gather has nothing left to
// give.
std::string drain(http::out_queue& q) {
  std::string got;
  iovec iov[16];
  for (int n; (n = q.gather(iov, 16)) > 0;) {
    const std::size_t before = got.size();
    for (int i = 0; i < n; ++i) got.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
    q.consume(got.size() - before);
  }
  return got;
}

// An answer image as the writer makes one, its Date value at `date_at`.
http::prepared_head answer_image(http::date_cache& dates, std::int64_t when) {
  http::prepared_head h;
  h.bytes = "HTTP/1.1 200 OK\r\nDate: ";
  // Taken before the date is appended, so it is the index of the date's first byte: 17 bytes of
  // status line plus 6 of "Date: " give 23.
  h.date_at = h.bytes.size();
  h.bytes += dates.text(when);
  h.bytes += "\r\nContent-Length: 2\r\n\r\nok";
  h.date_second = when;
  return h;
}

// Each row after the first changes one input of the accepted case, so a failing row names the rule
// that broke.
TEST(repeat_cache, takes_an_entry_only_under_its_rules) {
  http::date_cache dates;
  http::router routes;
  http::prepared_head image = answer_image(dates, second);
  // One byte over the limit, the shortest head that is too long to be a key.
  const std::string long_head(http::repeat_cache::key_limit + 1, 'h');
  struct row {
    const char* name;
    std::string_view head;
    bool promised;
    bool with_answer;
    bool after_post;
    bool is_post;
    bool kept;
  } rows[] = {
      {"every rule met", head, true, true, false, false, true},
      {"no promise", head, false, true, false, false, false},
      {"not the common answer", head, true, false, false, false, false},
      {"after a POST", head, true, true, true, false, false},
      {"a POST", head, true, true, false, true, false},
      {"bytes no longer together", {}, true, true, false, false, false},
      {"longer than the key may be", long_head, true, true, false, false, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    // A new cache for each row, since an entry kept by an earlier row would make holds_entry true
    // here too.
    http::repeat_cache cache;
    cache.offer(r.head, &routes, r.promised, r.with_answer ? &image : nullptr, r.after_post, r.is_post);
    EXPECT_EQ(cache.holds_entry(), r.kept);
  }
}

TEST(repeat_cache, answers_the_same_bytes_read_the_same_way_and_forgets_on_anything_else) {
  http::date_cache dates;
  http::router routes, other_routes;
  // The cache must take only the 27 bytes of the head and leave the 9 of "GET /next" to be read as
  // the following request.
  const std::string next = std::string(head) + "GET /next";
  struct row {
    const char* name;
    std::string input;
    const http::router* through;
    bool after_post;
    std::size_t taken;
    // A result of 0 has two meanings: with no input the entry stays, while input that does not
    // match, even a mere beginning of the same head, drops it.
    bool kept;  // the entry is still held afterwards
  } rows[] = {
      {"the same head", std::string(head), &routes, false, head.size(), true},
      {"the same head, more behind it", next, &routes, false, head.size(), true},
      {"nothing arrived yet", "", &routes, false, 0, true},
      {"only the head's first bytes", std::string(head.substr(0, 10)), &routes, false, 0, false},
      {"another head", "GET /x HTTP/1.1\r\nHost: x\r\n\r\n", &routes, false, 0, false},
      {"other routes", std::string(head), &other_routes, false, 0, false},
      {"after a POST", std::string(head), &routes, true, 0, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    http::prepared_head image = answer_image(dates, second);
    // Copied before the offer, which gets a pointer to a mutable image, so the expected bytes do
    // not depend on what the cache does with it.
    const std::string first = image.bytes;
    http::repeat_cache cache;
    cache.offer(head, &routes, true, &image, false, false);
    http::out_queue out;
    EXPECT_EQ(cache.answer_again(r.input, r.through, r.after_post, out, dates, second), r.taken);
    EXPECT_EQ(drain(out), r.taken ? first : "");
    EXPECT_EQ(cache.holds_entry(), r.kept);
  }
}

TEST(repeat_cache, an_answer_given_in_a_later_second_has_that_second_s_date) {
  http::date_cache dates;
  http::router routes;
  http::prepared_head image = answer_image(dates, second);
  http::repeat_cache cache;
  cache.offer(head, &routes, true, &image, false, false);
  http::out_queue out;
  ASSERT_EQ(cache.answer_again(head, &routes, false, out, dates, second + 61), head.size());
  // The expected date comes from a separate date cache; a stale text in the shared one would
  // otherwise appear on both sides and go unnoticed.
  http::date_cache fresh;
  EXPECT_EQ(drain(out), answer_image(fresh, second + 61).bytes);
}

}  // namespace
