// repeat_cache: the answer given again, without parsing or dispatch, to a head that repeats the
// last one byte for byte. Clients under load send the same request again and again; this saves
// the parse, the dispatch and the writer's decisions for each repeat.
//
// Invariant: while the cache holds an entry (key, routes, answer), `answer` is the whole response
// (head and body) that parsing `key`, with no POST before it, and dispatching it through `routes`
// gave, but for its Date value; and the handler that gave it promised that its answer is one of
// the request alone (answers::same_for_same_request) while dispatch did nothing else. So for the
// same bytes, read the same way through the same routes, the answer with the Date of the current
// second is what the full path would give.
//
// Both rules that keep it so are here: answer_again(), at every head's start, gives the answer or
// forgets the entry once the head's first bytes are there (the head is then parsed, and the
// response it gets may remake the writer's image the answer lies in); offer(), after every response to a
// parsed head, takes a new entry only under the rules above. The answer is the writer's image
// (connection_writer::common_answer), which no one changes between the two: only a parsed head gets a
// response from the writer.
//
// Held by a session with its writer, so it may pass between the connections of one loop, which may
// serve other routes: the routes are part of the key. Used on that loop's thread only.
//
// Held equal to the full path by the fuzz targets repeated_head and repeated_head_uring (one byte
// stream served through a handler that promises and through one that does not: the same bytes but
// for the Date values) and the unit tests in tests/unit/repeat_cache_test.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "http/http_date.hpp"
#include "server/out_queue.hpp"
#include "server/prepared_head.hpp"

namespace http {

class router;

class repeat_cache {
 public:
  // Heads longer than this are not kept: a repeated head is a short one, and the key is a copy.
  static constexpr std::size_t key_limit = 256;

  // At the start of a head, `input` being the buffered bytes from it on. When they begin with the
  // key and the head is read as the key was (through `routes`, with no POST before it), queues the
  // answer to `out` with the Date of `now` and returns the bytes of the head, taken. Otherwise
  // returns 0, and forgets the entry unless nothing of the head has arrived yet.
  std::size_t answer_again(std::string_view input, const router* routes, bool after_post, out_queue& out,
                           date_cache& dates, std::int64_t now) {
    if (size_ == 0 || input.empty()) return 0;
    if (after_post || routes != routes_ || input.size() < size_ ||
        std::memcmp(input.data(), key_, size_) != 0) {
      size_ = 0;
      return 0;
    }
    if (answer_->date_second != now) answer_->set_date(dates.text(now), now);
    out.append(answer_->bytes);
    return size_;
  }

  // After the response to a parsed head: `head` its bytes (empty when they no longer lie together
  // in the buffer), `routes` those it went through, `promised` whether dispatch reported a handler's
  // promise and nothing else, `answer` the writer's image holding the whole response (null for any
  // other response), `after_post` and `is_post` whether a POST came before it and whether it is one.
  // A POST before changes how the next head is read, so neither side of one is kept.
  void offer(std::string_view head, const router* routes, bool promised, prepared_head* answer,
             bool after_post, bool is_post) {
    if (!promised || answer == nullptr || after_post || is_post || head.empty() || head.size() > key_limit)
      return;
    std::memcpy(key_, head.data(), head.size());
    size_ = head.size();
    routes_ = routes;
    answer_ = answer;
  }

  bool holds_entry() const { return size_ != 0; }

 private:
  std::size_t size_ = 0;  // bytes of the key; 0: no entry
  const router* routes_ = nullptr;
  prepared_head* answer_ = nullptr;
  char key_[key_limit];
};

}  // namespace http
