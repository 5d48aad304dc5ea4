// Wire tests of the response form: status line, field order, Content-Length versus chunked framing,
// HEAD, and which requests keep their connection, each checked byte for byte with how it ends.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <string_view>

#include "wire.hpp"

namespace {

using namespace std::chrono_literals;
using wire::end_kind;

constexpr std::string_view hello = "Hello,World!";
using wire::hello_reply;
using wire::octet_type;
using wire::text_type;

// One data chunk holding all of `body`, then the last chunk.
std::string one_chunk(std::string_view body, std::string_view size_hex) {
  std::string r(size_hex);
  r += "\r\n";
  r += body;
  r += "\r\n0\r\n\r\n";
  return r;
}

// One response (Date masked), how its connection ended, and any bytes that came after it.
struct outcome {
  std::string response;
  end_kind end;
  std::string extra;
};

// Sends `request` on a fresh connection; an open end is judged after a short wait, a close after a long one.
outcome exchange(std::string_view body, std::string_view request, bool no_body, end_kind expected) {
  wire::client c(wire::server_port(body));
  c.send(request);
  outcome o;
  o.response = wire::mask_date(c.read_response(no_body));
  o.end = wire::observe_end(c, &o.extra, expected == end_kind::open ? 200ms : 1500ms);
  return o;
}

// A response that ends with the closing of the connection: everything up to the end of stream.
outcome exchange_to_close(std::string_view body, std::string_view request) {
  wire::client c(wire::server_port(body));
  c.send(request);
  outcome o;
  std::string all = c.read_until_close();
  std::size_t head_end = all.find("\r\n\r\n");
  std::size_t split = head_end == std::string::npos ? all.size() : head_end + 4;
  o.response = wire::mask_date(all.substr(0, split)) + all.substr(split);
  o.end = wire::observe_end(c, &o.extra);
  return o;
}

void expect_outcome(const outcome& o, const std::string& response, end_kind end) {
  EXPECT_TRUE(o.response == response)
      << "got (" << o.response.size() << " bytes):\n"
      << o.response.substr(0, 400) << "\nwanted (" << response.size() << " bytes):\n"
      << response.substr(0, 400);
  EXPECT_EQ(wire::to_string(o.end), wire::to_string(end));
  EXPECT_EQ(o.extra, "");
}

// Worked examples A, B, E and F: replies framed by length or not at all, on connections that stay open.
struct open_case {
  const char* name;
  std::string body;
  std::string request;
  bool no_body;
  std::string response;
};

void PrintTo(const open_case& t, std::ostream* os) { *os << t.name; }

class open_replies : public testing::TestWithParam<open_case> {};

TEST_P(open_replies, exact_bytes_and_connection_stays_open) {
  const open_case& t = GetParam();
  expect_outcome(exchange(t.body, t.request, t.no_body, end_kind::open), t.response, end_kind::open);
}

const std::string body_3000 = wire::random_bytes(3000);
const std::string body_2048 = wire::random_bytes(2048);
const std::string body_2049 = wire::random_bytes(2049);

INSTANTIATE_TEST_SUITE_P(
    response_form, open_replies,
    testing::Values(
        open_case{"a_get_11", std::string(hello), "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false,
                  hello_reply("HTTP/1.1 200 OK")},
        open_case{"b_head_11", std::string(hello), "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", true,
                  hello_reply("HTTP/1.1 200 OK", "", false)},
        open_case{"c_get_11_chunked", body_3000, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false,
                  "HTTP/1.1 200 OK\r\nDate: <DATE>\r\n" + octet_type + "Transfer-Encoding: chunked\r\n\r\n" +
                      one_chunk(body_3000, "bb8")},
        open_case{"e_head_11_large_body", body_3000, "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", true,
                  "HTTP/1.1 200 OK\r\nDate: <DATE>\r\n" + octet_type + "\r\n"},
        open_case{"f_get_10_keep_alive", std::string(hello),
                  "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", false,
                  hello_reply("HTTP/1.0 200 OK", "Connection: keep-alive\r\n")},
        // 2048 bytes still fit the response buffer, so the length is known when the head goes out.
        open_case{
            "body_2048_has_length", body_2048, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false,
            "HTTP/1.1 200 OK\r\nDate: <DATE>\r\nContent-Length: 2048\r\n" + octet_type + "\r\n" + body_2048},
        open_case{"body_2049_is_chunked", body_2049, "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false,
                  "HTTP/1.1 200 OK\r\nDate: <DATE>\r\n" + octet_type + "Transfer-Encoding: chunked\r\n\r\n" +
                      one_chunk(body_2049, "801")},
        open_case{"empty_body_get", "", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", false,
                  "HTTP/1.1 200 OK\r\nDate: <DATE>\r\nContent-Length: 0\r\n\r\n"},
        // A HEAD of an empty body cannot tell a length of 0 from an unknown one, so it states none.
        open_case{"empty_body_head", "", "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", true,
                  "HTTP/1.1 200 OK\r\nDate: <DATE>\r\n\r\n"},
        open_case{"head_body_2048_same_head_as_get", body_2048, "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", true,
                  "HTTP/1.1 200 OK\r\nDate: <DATE>\r\nContent-Length: 2048\r\n" + octet_type + "\r\n"},
        open_case{"head_body_2049_no_length_no_coding", body_2049, "HEAD / HTTP/1.1\r\nHost: x\r\n\r\n", true,
                  "HTTP/1.1 200 OK\r\nDate: <DATE>\r\n" + octet_type + "\r\n"},
        // The 1.0 keep-alive test looks only for the token in the first value; a later "close" is
        // not consulted once the reply has a length.
        open_case{"http10_keep_alive_then_close_token", std::string(hello),
                  "GET / HTTP/1.0\r\nConnection: keep-alive, close\r\n\r\n", false,
                  hello_reply("HTTP/1.0 200 OK", "Connection: keep-alive\r\n")},
        open_case{"http10_keep_alive_any_case", std::string(hello),
                  "GET / HTTP/1.0\r\nConnection: Keep-Alive\r\n\r\n", false,
                  hello_reply("HTTP/1.0 200 OK", "Connection: keep-alive\r\n")},
        open_case{"http10_keep_alive_then_close_field", std::string(hello),
                  "GET / HTTP/1.0\r\nConnection: keep-alive\r\nConnection: close\r\n\r\n", false,
                  hello_reply("HTTP/1.0 200 OK", "Connection: keep-alive\r\n")},
        open_case{"http10_keep_alive_empty_body_get", "", "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
                  false,
                  "HTTP/1.0 200 OK\r\nDate: <DATE>\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n"},
        open_case{"http10_keep_alive_empty_body_head", "",
                  "HEAD / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true,
                  "HTTP/1.0 200 OK\r\nDate: <DATE>\r\nConnection: keep-alive\r\n\r\n"},
        // HTTP/1.1 is persistent by default: its keep-alive token is not echoed, and "closed" is
        // another word than "close".
        open_case{"http11_keep_alive_not_echoed", std::string(hello),
                  "GET / HTTP/1.1\r\nHost: x\r\nConnection: keep-alive\r\n\r\n", false,
                  hello_reply("HTTP/1.1 200 OK")},
        open_case{"http11_closed_is_not_close", std::string(hello),
                  "GET / HTTP/1.1\r\nHost: x\r\nConnection: closed, x-close\r\n\r\n", false,
                  hello_reply("HTTP/1.1 200 OK")},
        open_case{"http12_answered_as_11", std::string(hello), "GET / HTTP/1.2\r\nHost: x\r\n\r\n", false,
                  hello_reply("HTTP/1.1 200 OK")},
        // A HEAD needs no framing, so a 1.0 keep-alive peer keeps its connection even for a large body.
        open_case{"head_large_body_http10_keep_alive", body_3000,
                  "HEAD / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true,
                  "HTTP/1.0 200 OK\r\nDate: <DATE>\r\n" + octet_type + "Connection: keep-alive\r\n\r\n"}),
    [](const testing::TestParamInfo<open_case>& i) { return std::string(i.param.name); });

// Replies after which the server closes at once: HTTP/1.0 without keep-alive (no Connection field,
// the close itself tells the peer) and HTTP/1.1 peers that asked to close.
struct closing_case {
  const char* name;
  std::string body;
  std::string request;
  std::string response;
};

void PrintTo(const closing_case& t, std::ostream* os) { *os << t.name; }

class closing_replies : public testing::TestWithParam<closing_case> {};

TEST_P(closing_replies, exact_bytes_then_closed_at_once) {
  const closing_case& t = GetParam();
  expect_outcome(exchange_to_close(t.body, t.request), t.response, end_kind::closed_at_once);
}

INSTANTIATE_TEST_SUITE_P(
    response_form, closing_replies,
    testing::Values(
        closing_case{"d_get_10_large_body", body_3000, "GET / HTTP/1.0\r\n\r\n",
                     "HTTP/1.0 200 OK\r\nDate: <DATE>\r\n" + octet_type + "\r\n" + body_3000},
        // A 1.0 peer cannot take a chunked body, so an unknown length ends the connection whatever it asked.
        closing_case{"d_get_10_keep_alive_large_body", body_3000,
                     "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
                     "HTTP/1.0 200 OK\r\nDate: <DATE>\r\n" + octet_type + "\r\n" + body_3000},
        closing_case{
            "g_get_11_close_large_body", body_3000, "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
            "HTTP/1.1 200 OK\r\nDate: <DATE>\r\n" + octet_type +
                "Connection: close\r\nTransfer-Encoding: chunked\r\n\r\n" + one_chunk(body_3000, "bb8")},
        closing_case{"http10_without_keep_alive", std::string(hello), "GET / HTTP/1.0\r\n\r\n",
                     hello_reply("HTTP/1.0 200 OK")},
        closing_case{"http10_keep_alive_only_in_second_field", std::string(hello),
                     "GET / HTTP/1.0\r\nConnection: x\r\nConnection: keep-alive\r\n\r\n",
                     hello_reply("HTTP/1.0 200 OK")},
        closing_case{"http10_keep_alive_glued_to_a_letter", std::string(hello),
                     "GET / HTTP/1.0\r\nConnection: keep-alivex\r\n\r\n", hello_reply("HTTP/1.0 200 OK")},
        closing_case{"http11_close_any_case", std::string(hello),
                     "GET / HTTP/1.1\r\nHost: x\r\nConnection: CLOSE\r\n\r\n",
                     hello_reply("HTTP/1.1 200 OK", "Connection: close\r\n")},
        closing_case{"http11_close_after_another_word", std::string(hello),
                     "GET / HTTP/1.1\r\nHost: x\r\nConnection: foo close\r\n\r\n",
                     hello_reply("HTTP/1.1 200 OK", "Connection: close\r\n")},
        closing_case{"http11_close_in_second_field", std::string(hello),
                     "GET / HTTP/1.1\r\nHost: x\r\nConnection: foo\r\nConnection: close\r\n\r\n",
                     hello_reply("HTTP/1.1 200 OK", "Connection: close\r\n")},
        closing_case{"head_11_close_large_body", body_3000,
                     "HEAD / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n",
                     "HTTP/1.1 200 OK\r\nDate: <DATE>\r\n" + octet_type + "Connection: close\r\n\r\n"}),
    [](const testing::TestParamInfo<closing_case>& i) { return std::string(i.param.name); });

}  // namespace
