// Wire tests of how connections end with input left unread: whatever ends a connection, every
// response queued before the end reaches the peer whole, however much the peer sent beyond what the
// server reads, in the same write or after the server has decided to end (when an earlier response
// may still sit unsent in the kernel). And framing that a front end could read
// differently ends the connection after its one response.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>

#include "server/fixed_body.hpp"
#include "server/response_writer.hpp"
#include "server/router.hpp"
#include "server/server.hpp"
#include "wire.hpp"

namespace {

using namespace std::chrono_literals;

constexpr std::string_view hello = "Hello,World!";
constexpr std::size_t large_size = 1 << 20;

const std::string& large_body() {
  static const std::string body = wire::random_bytes(large_size, 12);
  return body;
}

// The response the default handler gives for `body`: `proto` is the status line's version,
// `connection` the Connection field (with its line end) or empty, `head` for a HEAD request.
std::string reply(std::string_view body, std::string_view proto, std::string_view connection,
                  bool head = false) {
  const bool small = body.size() <= 2048;
  std::string r(proto);
  r += " 200 OK\r\nDate: <DATE>\r\n";
  if (small) r += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  r += small ? wire::text_type : wire::octet_type;
  r += connection;
  const bool chunked = !small && !head && proto == "HTTP/1.1";
  if (chunked) r += "Transfer-Encoding: chunked\r\n";
  r += "\r\n";
  if (head) return r;
  if (chunked) {
    r += wire::hex(body.size()) + "\r\n";
    r += body;
    r += "\r\n0\r\n\r\n";
  } else {
    r += body;
  }
  return r;
}

const std::string& get_11 = wire::good_get;
const std::string get_close = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";

// The client of these tests: it sends everything first, from a thread of its own (the server may
// stop reading, and the socket buffers would then block the sender), and reads only after a pause,
// to the end of stream. A reset after the last byte is fine: the responses are what counts.
std::string exchange(std::uint16_t port, const std::string& request, const std::string& extra,
                     bool extra_later, std::chrono::milliseconds pause = 200ms) {
  wire::client c(port);
  timeval tv{10, 0};
  setsockopt(c.fd(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::thread sender([&] {
    if (extra_later) {
      if (!c.try_send(request)) return;
      std::this_thread::sleep_for(20ms);
      (void)c.try_send(extra);
    } else {
      (void)c.try_send(request + extra);
    }
  });
  std::this_thread::sleep_for(pause);
  std::string got = c.read_until_close(15s);
  sender.join();
  return wire::mask_date(got);
}

// Compares without printing a megabyte: sizes and the first difference.
void expect_same(const std::string& got, const std::string& want) {
  if (got == want) return;
  std::size_t i = 0;
  while (i < got.size() && i < want.size() && got[i] == want[i]) ++i;
  ADD_FAILURE() << "got " << got.size() << " bytes, wanted " << want.size() << "; first difference at " << i
                << "\ngot near there: " << wire::mask_date(got.substr(i > 40 ? i - 40 : 0, 120))
                << "\nwanted near there: " << want.substr(i > 40 ? i - 40 : 0, 120);
}

// ---- every way a connection ends, crossed with what the peer sends beyond what is read ----

struct ending {
  const char* name;
  std::string request;
  std::string (*responses)(std::string_view body);
};

std::string fixed_400_bad_name(std::string_view) {
  return "HTTP/1.1 400 Bad Request: invalid header name\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\n\r\n400 Bad Request: invalid header name";
}

std::string fixed_431(std::string_view) {
  return "HTTP/1.1 431 Request Header Fields Too Large\r\nContent-Type: text/plain; charset=utf-8\r\n"
         "Connection: close\r\n\r\n431 Request Header Fields Too Large";
}

std::string reply_417(std::string_view) {
  return "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: <DATE>\r\nContent-Length: 0\r\n\r\n";
}

std::string closing_11(std::string_view body) { return reply(body, "HTTP/1.1", "Connection: close\r\n"); }
std::string plain_10(std::string_view body) { return reply(body, "HTTP/1.0", ""); }
std::string kept_then_closing(std::string_view body) {
  return reply(body, "HTTP/1.1", "") + closing_11(body);
}

const ending endings[] = {
    {"CloseWish", get_close, closing_11},
    {"Http10", "GET / HTTP/1.0\r\n\r\n", plain_10},
    {"PostClosingWithBodyUnread",
     "POST / HTTP/1.1\r\nHost: x\r\nConnection: close\r\nContent-Length: 300000\r\n\r\n", closing_11},
    {"Http10PostBodyUnread", "POST / HTTP/1.0\r\nContent-Length: 262144\r\n\r\n", plain_10},
    // Over the discard limit: the body is not read, and the connection lingers.
    {"BodyTooLargeToDiscard", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 300000\r\n\r\n", closing_11},
    // A chunk-size line longer than the decoder takes: the body cannot be read to its end.
    {"ChunkedBodyFailsToDecode",
     "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5;" + std::string(5000, 'e') + "\r\n",
     closing_11},
    {"FixedErrorReply", "GET / HTTP/1.1\r\nHost: x\r\nBad Name: y\r\n\r\n", fixed_400_bad_name},
    {"ExpectationFailed", "GET / HTTP/1.1\r\nHost: x\r\nExpect: foo\r\n\r\n", reply_417},
    {"PipelinedPastAClose", get_11 + get_close, kept_then_closing},
    // The head's read budget used up: the 431 reply and the lingering close. A read buffer's worth
    // more than the budget, as bytes read ahead with an earlier request are not counted again.
    {"HeadTooLarge", "GET / HTTP/1.1\r\nHost: x\r\nX: " + std::string(1052672 + 4096, 'h'), fixed_431},
};

void PrintTo(const ending& e, std::ostream* os) { *os << e.name; }

struct surplus {
  const char* name;
  std::size_t size;  // bytes of pipelined requests the server never reads
  bool later;        // sent 20 ms after the request instead of in the same write
};

const surplus surpluses[] = {
    {"Nothing", 0, false},
    {"FewKB", 4 * 1024, false},
    {"FewKBLater", 4 * 1024, true},
    {"HundredsOfKB", 300 * 1024, false},
    {"HundredsOfKBLater", 300 * 1024, true},
    {"SeveralMB", 4 * 1024 * 1024, false},
    {"SeveralMBLater", 4 * 1024 * 1024, true},
};

void PrintTo(const surplus& s, std::ostream* os) { *os << s.name; }

std::string pipelined_gets(std::size_t size) {
  std::string out;
  out.reserve(size + get_11.size());
  while (out.size() < size) out += get_11;
  return out;
}

// What the connection served before the request that ends it.
enum class before {
  nothing_small,   // nothing; the body is the short one
  nothing_large,   // nothing; the body is the large one, so the ending response itself is large
  large_response,  // a kept request whose large response the peer has not read when the end comes
};

const char* const before_names[] = {"_SmallBody", "_LargeBody", "_AfterALargeResponse"};

using end_case = std::tuple<ending, surplus, before>;

class every_end : public testing::TestWithParam<end_case> {};

TEST_P(every_end, every_response_arrives_whole) {
  const auto& [how, more, first] = GetParam();
  const std::string_view body = first == before::nothing_small ? hello : std::string_view(large_body());
  const std::uint16_t port = wire::server_port(body);
  const std::string extra = pipelined_gets(more.size);
  const bool kept_first = first == before::large_response;
  const std::string want = (kept_first ? reply(body, "HTTP/1.1", "") : "") + how.responses(body);
  expect_same(exchange(port, (kept_first ? get_11 : "") + how.request, extra, more.later), want);
}

INSTANTIATE_TEST_SUITE_P(wire, every_end,
                         testing::Combine(testing::ValuesIn(endings), testing::ValuesIn(surpluses),
                                          testing::Values(before::nothing_small, before::nothing_large,
                                                          before::large_response)),
                         [](const testing::TestParamInfo<end_case>& info) {
                           return std::string(std::get<0>(info.param).name) + "_" +
                                  std::get<1>(info.param).name +
                                  before_names[static_cast<int>(std::get<2>(info.param))];
                         });

// A server of the large body with the ring's default sizes, as the deployed server runs: on its quiet
// turns a send goes straight to the socket instead of through the ring, so an end that follows meets
// what the send left in the kernel. 0 when the test has failed or been skipped.
void large_body_handler(http::response_writer& w, const http::request&) {
  static const http::fixed_body body = http::describe_fixed_body(large_body());
  (void)w.write_body(body);
}
std::uint16_t default_sizes_port() {
  static http::http_server* const server = [] {
    auto* routes = new http::router;
    routes->handle("/", large_body_handler);
    return wire::start_server(*routes, 2);
  }();
  return server ? server->port() : 0;
}

// A client pipelines a good request and a head that fails on a field line, and completes that head
// only after the server has answered it, reading nothing until then: the end after the fixed reply
// must not throw away the large response still queued in the kernel. Through the ring's sends and
// through straight ones.
TEST(late_bytes, the_end_after_a_fixed_reply_keeps_the_large_response_before_it) {
  const std::string bad = "GET / HTTP/1.1\r\nHost: x\r\nBad header\r\n";
  const std::string fixed_400 =
      "HTTP/1.1 400 Bad Request\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
      "400 Bad Request";
  const std::uint16_t sends_in_ring = wire::server_port(large_body());
  const std::uint16_t sends_as_deployed = default_sizes_port();
  if (sends_as_deployed == 0) return;
  for (const std::uint16_t port : {sends_in_ring, sends_as_deployed}) {
    SCOPED_TRACE(port == sends_in_ring ? "every send through the ring" : "the default sizes");
    expect_same(exchange(port, get_11 + bad, "\r\n", true, 100ms),
                reply(large_body(), "HTTP/1.1", "") + fixed_400);
  }
}

// A reader that comes late to a large response after a lingering close: the close waits until the
// peer has taken everything sent, instead of resetting the connection at its deadline.
TEST(lingering_close, late_reader_still_gets_a_large_response) {
  const std::uint16_t port = wire::server_port(large_body());
  const std::string request = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 307200\r\n\r\n";
  expect_same(exchange(port, request, std::string(307200, 'b'), false, 1000ms), closing_11(large_body()));
}

// ---- framing a front end could read differently: one response, then the end ----

struct ambiguous {
  const char* name;
  std::string request;
  std::string response;
};

TEST(ambiguous_framing, served_once_then_the_connection_ends) {
  const std::string smuggled = "GET /smug HTTP/1.1\r\nHost: x\r\n\r\n";
  const std::string second = "GET /second HTTP/1.1\r\nHost: x\r\n\r\n";
  const ambiguous cases[] = {
      {"LengthThenChunked",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 40\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" +
           smuggled,
       closing_11(hello)},
      {"ChunkedThenLength",
       "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nContent-Length: 40\r\n\r\n0\r\n\r\n" +
           smuggled,
       closing_11(hello)},
      // On HTTP/1.0 the coding is ignored, so the "body" would be read as the next request.
      {"Http10KeepAliveChunked",
       "POST / HTTP/1.0\r\nConnection: keep-alive\r\nTransfer-Encoding: chunked\r\n\r\n" + smuggled,
       plain_10(hello)},
      // A HEAD has no body, yet one follows it.
      {"HeadChunked",
       "HEAD / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
       reply(hello, "HTTP/1.1", "Connection: close\r\n", true)},
  };
  for (const ambiguous& t : cases) {
    SCOPED_TRACE(t.name);
    wire::client c(wire::server_port(hello));
    c.send(t.request + second);
    wire::expect_bytes(wire::mask_date(c.read_until_close()), t.response);
  }
}

}  // namespace
