// The response writer against an in-memory out_queue: head production order, framing, the rules that
// decide whether the connection carries another request, and the head that waits for a discard.
#include "server/response_writer.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>

#include "http/http_date.hpp"
#include "http/request.hpp"
#include "server/out_queue.hpp"
#include "server/repeat_cache.hpp"

namespace {

// Queues the common answer the writer just finished once more, with the Date of `now`, as the
// repeat cache gives it to a head that repeats the one answered.
void queue_again(http::connection_writer& w, http::out_queue& out, std::int64_t now) {
  http::date_cache dates;
  http::repeat_cache cache;
  cache.offer("k", nullptr, true, w.common_answer(), false, false);
  ASSERT_EQ(cache.answer_again("k", nullptr, false, out, dates, now), 1u);
}

using http::body_framing;
using http::discard_outcome;

const http::fixed_body hello = http::describe_fixed_body("Hello,World!");
// More than the writer's buffer holds: its length is not known when the head goes out.
const std::string big_body(http::response_writer::buffer_size + 1, 'b');

std::string drain(http::out_queue& q) {
  std::string s;
  iovec iov[64];
  int n = q.gather(iov, 64);
  for (int i = 0; i < n; ++i) s.append(static_cast<const char*>(iov[i].iov_base), iov[i].iov_len);
  q.consume(s.size());
  return std::regex_replace(s, std::regex("\r\nDate: [^\r]{29}\r\n"), "\r\nDate: <DATE>\r\n");
}

struct fixture : ::testing::Test {
  http::request req;
  http::request_body body;
  http::out_queue out;
  http::date_cache dates;
  http::connection_writer w{dates};

  void SetUp() override {
    req.method = "GET";
    req.target = "/";
    req.major = 1;
    req.minor = 1;
  }
  void begin() {
    body.reset(req);
    w.begin(req, body, out, std::time(nullptr));
  }
};

using response_writer = fixture;

TEST_F(response_writer, small_bodies_are_buffered_and_measured) {
  begin();
  EXPECT_EQ(w.write_body("Hello,"), 6u);
  EXPECT_EQ(w.write_body("World!"), 6u);
  EXPECT_TRUE(out.empty()) << "nothing leaves before finish_response for a body that fits the buffer";
  EXPECT_EQ(w.finish_response(), http::connection_writer::step::done);
  EXPECT_EQ(drain(out),
            "HTTP/1.1 200 OK\r\nDate: <DATE>\r\nContent-Length: 12\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\nHello,World!");
  EXPECT_TRUE(w.keeps_connection());
}

TEST_F(response_writer, buffer_spills_as_chunks) {
  begin();
  std::string a(100, 'a'), b(3000, 'b');
  w.write_body(a);
  w.write_body(b);
  EXPECT_EQ(w.finish_response(), http::connection_writer::step::done);
  std::string first = a + std::string(1948, 'b');
  EXPECT_EQ(drain(out),
            "HTTP/1.1 200 OK\r\nDate: <DATE>\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Transfer-Encoding: chunked\r\n\r\n800\r\n" +
                first + "\r\n41c\r\n" + std::string(1052, 'b') + "\r\n0\r\n\r\n");
}

TEST_F(response_writer, handler_fields_sorted_cleaned_and_before_own_fields) {
  begin();
  w.set_header("x-zeta", "  two\r\nlines  ");
  w.set_header("X-Alpha", "first");
  w.set_header("x-alpha", "replaced");
  w.write_status(404);
  w.write_body("nope");
  EXPECT_EQ(w.finish_response(), http::connection_writer::step::done);
  EXPECT_EQ(drain(out),
            "HTTP/1.1 404 Not Found\r\nX-Alpha: replaced\r\nX-Zeta: two  lines\r\nDate: <DATE>\r\n"
            "Content-Length: 4\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nnope");
}

TEST_F(response_writer, status_without_body_and_unknown_codes) {
  begin();
  w.set_header("Content-Length", "5");
  w.write_status(204);
  EXPECT_EQ(w.write_body("x"), 0u);
  EXPECT_TRUE(w.error());
  EXPECT_EQ(w.finish_response(), http::connection_writer::step::done);
  EXPECT_EQ(drain(out), "HTTP/1.1 204 No Content\r\nDate: <DATE>\r\n\r\n");

  begin();
  w.write_status(999);
  EXPECT_EQ(w.finish_response(), http::connection_writer::step::done);
  EXPECT_EQ(drain(out), "HTTP/1.1 999 status code 999\r\nDate: <DATE>\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(response_writer, mark_too_large_before_status_sets_connection_close) {
  req.method = "OPTIONS";
  begin();
  w.set_header("Content-Length", "0");
  w.mark_body_too_large();
  EXPECT_EQ(w.finish_response(), http::connection_writer::step::done);
  EXPECT_EQ(drain(out), "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: <DATE>\r\n\r\n");
  EXPECT_FALSE(w.keeps_connection());
  EXPECT_TRUE(w.ends_lingering());
}

TEST_F(response_writer, head_waits_for_the_unread_body) {
  req.method = "POST";
  req.framing = body_framing::content_length;
  req.content_length = 10;
  struct row {
    discard_outcome outcome;
    const char* connection;
    bool keeps;
    bool lingering;
  };
  for (const row& r : {row{discard_outcome::ended, "", true, false},
                       row{discard_outcome::limit, "Connection: close\r\n", false, true},
                       row{discard_outcome::failed, "Connection: close\r\n", false, false}}) {
    begin();
    w.write_body(hello);
    ASSERT_EQ(w.finish_response(), http::connection_writer::step::discard_body);
    EXPECT_TRUE(out.empty()) << "no byte of the head before the body is dealt with";
    w.body_discarded(r.outcome);
    EXPECT_EQ(drain(out), std::string("HTTP/1.1 200 OK\r\nDate: <DATE>\r\nContent-Length: 12\r\n"
                                      "Content-Type: text/plain; charset=utf-8\r\n") +
                              r.connection + "\r\nHello,World!");
    EXPECT_EQ(w.keeps_connection(), r.keeps);
    EXPECT_EQ(w.ends_lingering(), r.lingering);
  }
}

TEST_F(response_writer, large_write_waits_for_discard_with_its_pieces_in_order) {
  req.method = "POST";
  req.framing = body_framing::chunked;
  begin();
  std::string big(3000, 'z');
  w.write_body(big);  // a copy: the caller's bytes may change after the call
  big.assign(3000, '!');
  EXPECT_TRUE(out.empty()) << "the head waits for the body to be dealt with";
  ASSERT_EQ(w.finish_response(), http::connection_writer::step::discard_body);
  w.body_discarded(discard_outcome::ended);
  EXPECT_EQ(drain(out),
            "HTTP/1.1 200 OK\r\nDate: <DATE>\r\nContent-Type: text/plain; charset=utf-8\r\n"
            "Transfer-Encoding: chunked\r\n\r\nbb8\r\n" +
                std::string(3000, 'z') + "\r\n0\r\n\r\n");
}

TEST_F(response_writer, content_length_too_large_to_discard_is_not_read) {
  req.method = "POST";
  req.framing = body_framing::content_length;
  req.content_length = 262144;
  req.major = 1;
  req.minor = 0;
  req.connection_first_keep_alive = true;
  req.connection_has_keep_alive = true;
  begin();
  w.write_body(hello);
  EXPECT_EQ(w.finish_response(), http::connection_writer::step::done);
  EXPECT_EQ(drain(out),
            "HTTP/1.0 200 OK\r\nDate: <DATE>\r\nContent-Length: 12\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\nHello,World!");
  EXPECT_FALSE(w.keeps_connection());
  EXPECT_TRUE(w.ends_lingering());
}

// The two questions the connection task asks once a response is complete: may the connection carry
// another request, and, if not, does it end with the lingering close.
TEST_F(response_writer, decides_whether_the_connection_goes_on) {
  struct row {
    const char* name;
    const char* method;
    int minor;
    bool asks_keep_alive;         // an HTTP/1.0 request with "Connection: keep-alive"
    std::string_view field = {};  // a handler field, with `value`
    std::string_view value = {};
    int status = 0;               // set by the handler, or 0
    std::string_view bytes = {};  // the body the handler writes
    int body_close = 0;           // after the response the request body is closed: 1 plainly, 2 early
    bool keeps = false;
    bool lingering = false;
    bool close_without_lingering = false;  // called by the handler
  };
  const row rows[] = {
      {"plain", "GET", 1, false, {}, {}, 0, "Hello", 0, true, false},
      {"declared length met", "GET", 1, false, "Content-Length", "5", 0, "Hello", 0, true, false},
      {"declared length not met", "GET", 1, false, "Content-Length", "5", 0, "abc", 0, false, false},
      {"more than declared", "GET", 1, false, "Content-Length", "2", 0, "abc", 0, false, false},
      {"HEAD with a declared length", "HEAD", 1, false, "Content-Length", "5", 0, {}, 0, true, false},
      {"204 with a declared length", "GET", 1, false, "Content-Length", "5", 204, {}, 0, true, false},
      {"chunked", "GET", 1, false, {}, {}, 0, std::string_view(big_body), 0, true, false},
      {"handler asks to close", "GET", 1, false, "Connection", "close", 0, "Hello", 0, false, false},
      {"1.0", "GET", 0, false, {}, {}, 0, "Hello", 0, false, false},
      {"1.0 keep-alive", "GET", 0, true, {}, {}, 0, "Hello", 0, true, false},
      {"1.0 keep-alive without a length",
       "GET",
       0,
       true,
       {},
       {},
       0,
       std::string_view(big_body),
       0,
       false,
       false},
      {"body closed", "GET", 1, false, {}, {}, 0, "Hello", 1, true, false},
      {"body closed early", "GET", 1, false, {}, {}, 0, "Hello", 2, false, true},
      {"body closed early, 1.0", "GET", 0, false, {}, {}, 0, "Hello", 2, false, true},
      {"closing without lingering", "GET", 1, false, {}, {}, 0, "Hello", 0, false, false, true},
      {"closing without lingering, body closed early",
       "GET",
       1,
       false,
       {},
       {},
       0,
       "Hello",
       2,
       false,
       false,
       true},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    req.method = r.method;
    req.minor = r.minor;
    req.connection_has_keep_alive = req.connection_first_keep_alive = r.asks_keep_alive;
    begin();
    if (!r.field.empty()) w.set_header(r.field, r.value);
    if (r.status != 0) w.write_status(r.status);
    if (r.close_without_lingering) w.close_without_lingering();
    (void)w.write_body(r.bytes);
    ASSERT_EQ(w.finish_response(), http::connection_writer::step::done);
    if (r.body_close != 0) body.close(r.body_close == 2);
    EXPECT_EQ(w.keeps_connection(), r.keeps);
    EXPECT_EQ(w.ends_lingering(), r.lingering);
    drain(out);
  }
}

// Heads of the default shape come from prepared images; they must be the bytes the writer builds
// field by field, for every variant (version, Connection field, HEAD, length, content type) and
// next to responses of other shapes, with the writer's state after each the same. One writer of
// each kind answers every row in turn, so images are made, reused, made again for another length
// or type, and given a new Date when the second changes, or a day later.
TEST(prepared_heads, are_the_heads_built_field_by_field) {
  const std::string random_2048 = [] {
    std::string b(2048, '\0');
    for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<char>((i * 7919 + 13) % 251);
    return b;
  }();
  const http::fixed_body html = http::describe_fixed_body("<html><body>hi</body></html>");
  const http::fixed_body shorter = http::describe_fixed_body("Hello!");  // text/plain as well
  // The length and type of hello, other bytes: an image that keeps hello's bytes after its head
  // must not serve them for this one.
  const http::fixed_body other_bytes = http::describe_fixed_body("Hello,Earth!");
  // As long as the html body, with a type as long as text/html's: application/octet-stream.
  const std::string binary_28(28, '\x01');
  const http::fixed_body binary = http::describe_fixed_body(binary_28);
  const http::fixed_body empty = http::describe_fixed_body("");
  const http::fixed_body octets = http::describe_fixed_body(random_2048);
  const std::string random_2049 = random_2048 + "x";
  const http::fixed_body over_the_buffer = http::describe_fixed_body(random_2049);

  struct row {
    const char* name;
    const char* method;
    int minor;
    const char* connection;        // the request's Connection value, or null for none
    const http::fixed_body* body;  // written by reference, or null
    std::string_view copied = {};  // written as bytes to copy, in two writes
    int status = 0;                // set by the handler first, or 0
    std::string_view field = {};   // set by the handler first, with `value`
    std::string_view value = {};
    std::int64_t content_length = 0;  // a request body of this many bytes, not yet read
    bool ends_connection = false;     // the handler ends the connection after its body
  };
  const row rows[] = {
      {"1.1 keep-alive", "GET", 1, nullptr, &hello},
      {"other length", "GET", 1, nullptr, &shorter},
      {"back to the first length", "GET", 1, nullptr, &hello},
      {"same length and type, other bytes", "GET", 1, nullptr, &other_bytes},
      {"the first bytes again", "GET", 1, nullptr, &hello},
      {"1.1 close", "GET", 1, "close", &hello},
      {"1.1 keep-alive asked for", "GET", 1, "keep-alive", &hello},
      {"1.0 close", "GET", 0, nullptr, &hello},
      {"1.0 keep-alive", "GET", 0, "keep-alive", &hello},
      {"1.0 keep-alive and close", "GET", 0, "keep-alive, close", &hello},
      {"HEAD 1.1", "HEAD", 1, nullptr, &hello},
      {"HEAD 1.0 keep-alive", "HEAD", 0, "keep-alive", &hello},
      {"HEAD 1.1 close", "HEAD", 1, "close", &hello},
      {"other type", "GET", 1, nullptr, &html},
      {"other type of that length", "GET", 1, nullptr, &binary},
      {"other type, close", "GET", 1, "close", &html},
      {"other length and type", "GET", 1, nullptr, &octets},
      {"back to the first", "GET", 1, nullptr, &hello},
      {"empty body", "GET", 1, nullptr, &empty},
      {"empty body, close", "GET", 1, "close", &empty},
      {"HEAD of an empty body", "HEAD", 1, nullptr, &empty},
      {"chunked body", "GET", 1, nullptr, &over_the_buffer},
      {"1.0 unframed body", "GET", 0, "keep-alive", &over_the_buffer},
      {"copied body", "GET", 1, nullptr, nullptr, "Hello,World!"},
      {"handler type", "GET", 1, nullptr, &hello, {}, 0, "Content-Type", "text/plain; charset=utf-8"},
      {"handler close", "GET", 1, nullptr, &hello, {}, 0, "Connection", "close"},
      {"after a handler field", "GET", 1, nullptr, &hello},
      {"handler date", "GET", 1, nullptr, &hello, {}, 0, "Date", "yesterday"},
      {"404", "GET", 1, nullptr, &hello, {}, 404},
      {"204", "GET", 1, nullptr, nullptr, {}, 204},
      {"no body written", "GET", 1, nullptr, nullptr},
      {"body thrown away first", "POST", 1, nullptr, &hello, {}, 0, {}, {}, 10},
      {"body too large to throw away", "POST", 0, "keep-alive", &hello, {}, 0, {}, {}, 262144},
      {"after the ones before", "GET", 1, nullptr, &hello},
      // Nothing in the head but the writer's own "Connection: close" tells the peer.
      {"handler ends the connection", "GET", 1, nullptr, &hello, {}, 0, {}, {}, 0, true},
      {"after a handler's end", "GET", 1, nullptr, &hello},
  };

  struct side {
    http::request_body body;
    http::out_queue out;
    http::connection_writer w;
    side(http::date_cache& dates, http::connection_writer::default_head_source source) : w(dates, source) {}
  };
  http::date_cache dates;  // both writers serve on one loop
  side prepared(dates, http::connection_writer::default_head_source::prepared_image);
  side built(dates, http::connection_writer::default_head_source::built_field_by_field);
  const std::int64_t start = 1766275200;
  int repeatable_rows = 0;
  for (const std::int64_t now : {start, start, start + 1, start + 1, start + 86400}) {
    for (const row& r : rows) {
      SCOPED_TRACE(std::string(r.name) + " at " + std::to_string(now));
      http::request req;
      req.method = r.method;
      req.target = "/";
      req.major = 1;
      req.minor = r.minor;
      if (r.connection) {
        const std::string_view c = r.connection;
        req.connection_has_close = req.connection_first_close = c.find("close") != c.npos;
        req.connection_has_keep_alive = req.connection_first_keep_alive = c.find("keep-alive") != c.npos;
      }
      req.wants_close = req.at_least_1_1() ? req.connection_has_close
                                           : !req.connection_has_keep_alive || req.connection_has_close;
      if (r.content_length > 0) {
        req.framing = body_framing::content_length;
        req.content_length = r.content_length;
      }
      std::string bytes[2];
      side* sides[2] = {&prepared, &built};
      for (int i = 0; i < 2; ++i) {
        side& s = *sides[i];
        s.body.reset(req);
        s.w.begin(req, s.body, s.out, now);
        if (!r.field.empty()) s.w.set_header(r.field, r.value);
        if (r.status != 0) s.w.write_status(r.status);
        if (r.body != nullptr) s.w.write_body(*r.body);
        if (r.ends_connection) s.w.close_without_lingering();
        if (!r.copied.empty()) {
          s.w.write_body(r.copied.substr(0, r.copied.size() / 2));
          s.w.write_body(r.copied.substr(r.copied.size() / 2));
        }
        if (s.w.finish_response() == http::connection_writer::step::discard_body)
          s.w.body_discarded(discard_outcome::ended);
        iovec iov[64];
        const int n = s.out.gather(iov, 64);
        for (int k = 0; k < n; ++k)
          bytes[i].append(static_cast<const char*>(iov[k].iov_base), iov[k].iov_len);
        s.out.consume(bytes[i].size());
      }
      EXPECT_EQ(bytes[0], bytes[1]);
      // The common response, queued again for a request that repeats this one, is the same bytes
      // but for the Date of the second it is queued in.
      if (prepared.w.common_answer() != nullptr) {
        ++repeatable_rows;
        for (const std::int64_t again : {now, now + 1}) {
          queue_again(prepared.w, prepared.out, again);
          std::string repeated;
          iovec iov[64];
          const int n = prepared.out.gather(iov, 64);
          for (int k = 0; k < n; ++k)
            repeated.append(static_cast<const char*>(iov[k].iov_base), iov[k].iov_len);
          prepared.out.consume(repeated.size());
          char was[http::http_date_size], is[http::http_date_size];
          http::format_http_date(now, was);
          http::format_http_date(again, is);
          std::string wanted = bytes[0];
          const std::size_t at = wanted.find(std::string(was, sizeof was));
          ASSERT_NE(at, std::string::npos);
          wanted.replace(at, sizeof was, is, sizeof is);
          EXPECT_EQ(repeated, wanted) << "repeated at " << again;
        }
      }
      EXPECT_EQ(prepared.w.keeps_connection(), built.w.keeps_connection());
      EXPECT_EQ(prepared.w.ends_lingering(), built.w.ends_lingering());
      char date[http::http_date_size];
      http::format_http_date(now, date);
      if (std::string_view(r.name) != "handler date") {
        EXPECT_NE(bytes[0].find("\r\nDate: " + std::string(date, sizeof date) + "\r\n"), std::string::npos);
      }
    }
  }
  EXPECT_GT(repeatable_rows, 0) << "no row took the common response: the repeat went untested";
}

// Only the common response may be queued again: one that any field, status, version, method,
// request body or end of connection sets apart is built again for each request.
TEST_F(response_writer, only_the_common_response_is_repeatable) {
  using request_change = void (*)(http::request&);
  using handler_change = void (*)(http::response_writer&);
  struct row {
    const char* name;
    request_change on_request;  // before the writer begins
    handler_change on_writer;   // what the handler does before it writes the body
    bool repeatable;
  };
  const request_change same_request = [](http::request&) {};
  const handler_change nothing_more = [](http::response_writer&) {};
  const row rows[] = {
      {"1.1, fixed body", same_request, nothing_more, true},
      {"HTTP/1.0", [](http::request& r) { r.minor = 0; }, nothing_more, false},
      {"HEAD", [](http::request& r) { r.method = "HEAD"; }, nothing_more, false},
      {"close asked for", [](http::request& r) { r.wants_close = r.connection_has_close = true; },
       nothing_more, false},
      {"request body left",
       [](http::request& r) {
         r.framing = body_framing::content_length;
         r.content_length = 5;
       },
       nothing_more, false},
      {"handler field", same_request, [](http::response_writer& w) { w.set_header("X-A", "b"); }, false},
      {"handler status", same_request, [](http::response_writer& w) { w.write_status(201); }, false},
      {"handler ends it", same_request, [](http::response_writer& w) { w.close_without_lingering(); }, false},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.name);
    http::request changed = req;
    r.on_request(changed);
    body.reset(changed);
    w.begin(changed, body, out, std::time(nullptr));
    r.on_writer(w);
    (void)w.write_body(hello);
    if (w.finish_response() == http::connection_writer::step::discard_body)
      w.body_discarded(discard_outcome::ended);
    EXPECT_EQ(w.common_answer() != nullptr, r.repeatable);
    drain(out);
  }
}

TEST(token_boundary, matches_whole_tokens_only) {
  struct row {
    const char* value;
    const char* token;
    bool match;
  };
  for (const row& r : {row{"close", "close", true}, row{"foo close", "close", true},
                       row{"Keep-Alive, x", "keep-alive", true}, row{"keep-alivex", "keep-alive", false},
                       row{"xclose", "close", false}, row{"a,\tCLOSE\t", "close", true},
                       row{"", "close", false}, row{"clos", "close", false}})
    EXPECT_EQ(http::has_token_boundary(r.value, r.token), r.match) << r.value;
}

}  // namespace
