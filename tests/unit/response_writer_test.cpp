// The response writer against an in-memory out_queue: head production order, framing, the rules that
// decide whether the connection carries another request, and the head that waits for a discard.
#include "http/response_writer.hpp"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>
#include <string>

#include "http/out_queue.hpp"
#include "http/request.hpp"

namespace {

using http::body_framing;
using http::discard_outcome;

const http::fixed_body hello = http::describe_fixed_body("Hello,World!");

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
  http::response_writer w;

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

TEST_F(response_writer, SmallBodiesAreBufferedAndMeasured) {
  begin();
  EXPECT_EQ(w.write_body("Hello,"), 6u);
  EXPECT_EQ(w.write_body("World!"), 6u);
  EXPECT_TRUE(out.empty()) << "nothing leaves before finish_response for a body that fits the buffer";
  EXPECT_EQ(w.finish_response(), http::response_writer::step::done);
  EXPECT_EQ(drain(out),
            "HTTP/1.1 200 OK\r\nDate: <DATE>\r\nContent-Length: 12\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\nHello,World!");
  EXPECT_FALSE(w.close_after_reply());
  EXPECT_EQ(w.declared_length(), 12);
}

TEST_F(response_writer, BufferSpillsAsChunks) {
  begin();
  std::string a(100, 'a'), b(3000, 'b');
  w.write_body(a);
  w.write_body(b);
  EXPECT_EQ(w.finish_response(), http::response_writer::step::done);
  std::string first = a + std::string(1948, 'b');
  EXPECT_EQ(drain(out), "HTTP/1.1 200 OK\r\nDate: <DATE>\r\nContent-Type: text/plain; charset=utf-8\r\n"
                        "Transfer-Encoding: chunked\r\n\r\n800\r\n" +
                            first + "\r\n41c\r\n" + std::string(1052, 'b') + "\r\n0\r\n\r\n");
}

TEST_F(response_writer, HandlerFieldsSortedCleanedAndBeforeOwnFields) {
  begin();
  w.set_header("x-zeta", "  two\r\nlines  ");
  w.set_header("X-Alpha", "first");
  w.set_header("x-alpha", "replaced");
  w.write_status(404);
  w.write_body("nope");
  EXPECT_EQ(w.finish_response(), http::response_writer::step::done);
  EXPECT_EQ(drain(out),
            "HTTP/1.1 404 Not Found\r\nX-Alpha: replaced\r\nX-Zeta: two  lines\r\nDate: <DATE>\r\n"
            "Content-Length: 4\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nnope");
}

TEST_F(response_writer, StatusWithoutBodyAndUnknownCodes) {
  begin();
  w.set_header("Content-Length", "5");
  w.write_status(204);
  EXPECT_EQ(w.write_body("x"), 0u);
  EXPECT_TRUE(w.error());
  EXPECT_EQ(w.finish_response(), http::response_writer::step::done);
  EXPECT_EQ(drain(out), "HTTP/1.1 204 No Content\r\nDate: <DATE>\r\n\r\n");

  begin();
  w.write_status(999);
  EXPECT_EQ(w.finish_response(), http::response_writer::step::done);
  EXPECT_EQ(drain(out), "HTTP/1.1 999 status code 999\r\nDate: <DATE>\r\nContent-Length: 0\r\n\r\n");
}

TEST_F(response_writer, MarkTooLargeBeforeStatusSetsConnectionClose) {
  req.method = "OPTIONS";
  begin();
  w.set_header("Content-Length", "0");
  w.mark_body_too_large();
  EXPECT_EQ(w.finish_response(), http::response_writer::step::done);
  EXPECT_EQ(drain(out), "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: <DATE>\r\n\r\n");
  EXPECT_TRUE(w.close_after_reply());
  EXPECT_TRUE(w.body_limit_hit());
}

TEST_F(response_writer, HeadWaitsForTheUnreadBody) {
  req.method = "POST";
  req.framing = body_framing::content_length;
  req.content_length = 10;
  struct row {
    discard_outcome outcome;
    const char* connection;
    bool close;
    bool limit_hit;
  };
  for (const row& r : {row{discard_outcome::ended, "", false, false},
                       row{discard_outcome::limit, "Connection: close\r\n", true, true},
                       row{discard_outcome::failed, "Connection: close\r\n", true, false}}) {
    begin();
    w.write_body(hello);
    ASSERT_EQ(w.finish_response(), http::response_writer::step::discard_body);
    EXPECT_TRUE(out.empty()) << "no byte of the head before the body is dealt with";
    w.body_discarded(r.outcome);
    EXPECT_EQ(drain(out), std::string("HTTP/1.1 200 OK\r\nDate: <DATE>\r\nContent-Length: 12\r\n"
                                      "Content-Type: text/plain; charset=utf-8\r\n") +
                              r.connection + "\r\nHello,World!");
    EXPECT_EQ(w.close_after_reply(), r.close);
    EXPECT_EQ(w.body_limit_hit(), r.limit_hit);
  }
}

TEST_F(response_writer, LargeWriteWaitsForDiscardWithItsPiecesInOrder) {
  req.method = "POST";
  req.framing = body_framing::chunked;
  begin();
  std::string big(3000, 'z');
  w.write_body(big);  // a copy: the caller's bytes may change after the call
  big.assign(3000, '!');
  EXPECT_TRUE(out.empty()) << "the head waits for the body to be dealt with";
  ASSERT_EQ(w.finish_response(), http::response_writer::step::discard_body);
  w.body_discarded(discard_outcome::ended);
  EXPECT_EQ(drain(out), "HTTP/1.1 200 OK\r\nDate: <DATE>\r\nContent-Type: text/plain; charset=utf-8\r\n"
                        "Transfer-Encoding: chunked\r\n\r\nbb8\r\n" +
                            std::string(3000, 'z') + "\r\n0\r\n\r\n");
}

TEST_F(response_writer, ContentLengthTooLargeToDiscardIsNotRead) {
  req.method = "POST";
  req.framing = body_framing::content_length;
  req.content_length = 262144;
  req.major = 1;
  req.minor = 0;
  req.has_connection = true;
  req.connection_first_keep_alive = true;
  req.connection_has_keep_alive = true;
  begin();
  w.write_body(hello);
  EXPECT_EQ(w.finish_response(), http::response_writer::step::done);
  EXPECT_EQ(drain(out), "HTTP/1.0 200 OK\r\nDate: <DATE>\r\nContent-Length: 12\r\n"
                        "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\nHello,World!");
  EXPECT_TRUE(w.body_limit_hit());
}

TEST(token_boundary, MatchesWholeTokensOnly) {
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
