// Wire tests of request intake failures: the fixed replies to heads that cannot be served, the read
// budget of a head and its 431, the 417 to an unmet expectation and the HTTP/2 preface, with how each ends.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <vector>

#include "wire.hpp"

namespace {

using wire::expect_bytes;
using wire::expect_end;
using wire::good_get;
using wire::read_like;
using wire::served_11;

using namespace std::chrono_literals;
using namespace std::string_literals;
using wire::end_kind;

constexpr std::string_view hello = "Hello,World!";
constexpr std::size_t head_budget = 1048576 + 4096;

const std::string served_10 = wire::hello_reply("HTTP/1.0 200 OK");

// A fixed reply: the status line, the shared tail, and the body.
std::string fixed(std::string_view status_line, std::string_view body) {
  std::string r(status_line);
  r += "\r\n" + wire::text_type + "Connection: close\r\n\r\n";
  r += body;
  return r;
}
// A status-error reply, whose body repeats its status line without the protocol.
std::string status_error(std::string_view text) { return fixed("HTTP/1.1 " + std::string(text), text); }

const std::string& bad_request = wire::plain_400;
const std::string not_implemented = fixed("HTTP/1.1 501 Not Implemented", "Unsupported transfer encoding");
const std::string too_large =
    fixed("HTTP/1.1 431 Request Header Fields Too Large", "431 Request Header Fields Too Large");
const std::string missing_host = status_error("400 Bad Request: missing required Host header");
const std::string bad_host = status_error("400 Bad Request: malformed Host header");
const std::string bad_name = status_error("400 Bad Request: invalid header name");
const std::string bad_value = status_error("400 Bad Request: invalid header value");
const std::string bad_version = status_error("505 HTTP Version Not Supported: unsupported protocol version");

// A complete bad head. A good request follows it in the same write: the server must read nothing
// after its fixed reply, so that request never gets an answer, and the connection ends at once.
struct bad_head {
  const char* name;
  std::string head;
  const std::string* reply;
};

class bad_head_replies : public testing::TestWithParam<bad_head> {};

TEST_P(bad_head_replies, fixed_reply_then_end_at_once) {
  const bad_head& b = GetParam();
  wire::client c(wire::server_port(hello));
  c.send(b.head + good_get);
  expect_bytes(c.read_exact(b.reply->size()), *b.reply);
  expect_end(c, end_kind::closed_at_once);
}

const std::vector<bad_head> bad_heads = {
    // Request line.
    {"OneSpace", "GET /\r\nHost: x\r\n\r\n", &bad_request},
    {"LeadingSpace", " GET / HTTP/1.1\r\nHost: x\r\n\r\n", &bad_request},
    {"EmptyLine", "\r\nGET / HTTP/1.1\r\nHost: x\r\n\r\n", &bad_request},
    {"MethodWithAt", "G@T / HTTP/1.1\r\nHost: x\r\n\r\n", &bad_request},
    {"ProtoTrailingSpace", "GET / HTTP/1.1 \r\nHost: x\r\n\r\n", &bad_request},
    {"ProtoLowerCase", "GET / http/1.1\r\nHost: x\r\n\r\n", &bad_request},
    {"ProtoNoMinor", "GET / HTTP/1\r\nHost: x\r\n\r\n", &bad_request},
    {"ProtoMajorTooBig", "GET / HTTP/1000001.0\r\nHost: x\r\n\r\n", &bad_request},
    // Target.
    {"TargetEmpty", "GET  HTTP/1.1\r\nHost: x\r\n\r\n", &bad_request},
    {"TargetBareFileName", "GET index.html HTTP/1.1\r\nHost: x\r\n\r\n", &bad_request},
    {"TargetLeadingColon", "GET :x HTTP/1.1\r\nHost: x\r\n\r\n", &bad_request},
    {"TargetBadEscape", "GET /a%zz HTTP/1.1\r\nHost: x\r\n\r\n", &bad_request},
    {"TargetShortEscape", "GET /a%4 HTTP/1.1\r\nHost: x\r\n\r\n", &bad_request},
    {"TargetControlByte", "GET /a\x01z HTTP/1.1\r\nHost: x\r\n\r\n", &bad_request},
    {"AuthorityUnclosedBracket", "GET http://[::1/ HTTP/1.1\r\nHost: x\r\n\r\n", &bad_request},
    {"AuthorityLetterInPort", "GET http://h:8a/ HTTP/1.1\r\nHost: x\r\n\r\n", &bad_request},
    {"ConnectBadPort", "CONNECT h:4x3 HTTP/1.1\r\n\r\n", &bad_request},
    {"ConnectBadUserinfo", "CONNECT u^@h:1 HTTP/1.1\r\n\r\n", &bad_request},
    {"AuthorityLowEscape", "GET http://h%41/ HTTP/1.1\r\nHost: x\r\n\r\n", &bad_request},
    {"AuthorityBadByte", "GET http://h{/ HTTP/1.1\r\nHost: x\r\n\r\n", &bad_request},
    {"SchemeStartsWithDigit", "GET 1http://h/ HTTP/1.1\r\nHost: x\r\n\r\n", &bad_request},
    {"TabAfterMethod", "GET\t/ HTTP/1.1\r\nHost: x\r\n\r\n", &bad_request},
    {"ProtoNegativeMinor", "GET / HTTP/1.-1\r\nHost: x\r\n\r\n", &bad_request},
    // Field lines.
    {"LineWithoutColon", "GET / HTTP/1.1\r\nHost: x\r\nNoColon\r\n\r\n", &bad_request},
    {"FirstLineContinues", "GET / HTTP/1.1\r\n Host: x\r\n\r\n", &bad_request},
    {"TwoHostFields", "GET / HTTP/1.1\r\nHost: x\r\nhost: x\r\n\r\n", &bad_request},
    {"TwoHostFieldsOn10", "GET / HTTP/1.0\r\nhost: a\r\nHOST: b\r\n\r\n", &bad_request},
    {"ContentLengthsDiffer", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 6\r\n\r\n",
     &bad_request},
    {"HeadWithContentLength", "HEAD / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\n", &bad_request},
    {"HeadWithContentLength00", "HEAD / HTTP/1.1\r\nHost: x\r\nContent-Length: 00\r\n\r\n", &bad_request},
    {"ContentLengthSigned", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: +5\r\n\r\n", &bad_request},
    {"ContentLengthSpaceInside", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1 2\r\n\r\n", &bad_request},
    {"ContentLengthOverflow", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 9223372036854775808\r\n\r\n",
     &bad_request},
    // Earlier checks win over later ones.
    {"TwoHostsBeforeCoding", "POST / HTTP/1.1\r\nHost: x\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
     &bad_request},
    {"NoColonBeforeNoHost", "GET / HTTP/1.1\r\nNoColon\r\n\r\n", &bad_request},
    {"LengthBeforeVersion", "GET / HTTP/2.0\r\nContent-Length: x\r\n\r\n", &bad_request},
    {"CodingBeforeVersion", "GET / HTTP/3.0\r\nTransfer-Encoding: gzip\r\n\r\n", &not_implemented},
    {"NoHostBeforeBadName", "GET / HTTP/1.1\r\nX Y: 1\r\n\r\n", &missing_host},
    {"BadHostBeforeBadName", "GET / HTTP/1.1\r\nHost: a b\r\nX Y: 1\r\n\r\n", &bad_host},
    // Transfer codings other than one "chunked" on 1.1.
    {"CodingGzip", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n", &not_implemented},
    {"CodingList", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip, chunked\r\n\r\n",
     &not_implemented},
    {"CodingIdentity", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: identity\r\n\r\n", &not_implemented},
    {"CodingEmpty", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:\r\n\r\n", &not_implemented},
    {"CodingTwice",
     "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n",
     &not_implemented},
    // Status errors with a reason.
    {"NoHostOn11", "GET / HTTP/1.1\r\n\r\n", &missing_host},
    {"SpaceBeforeHostColon", "GET / HTTP/1.1\r\nHost : x\r\n\r\n", &missing_host},
    {"PriWithFieldsNoHost", "PRI * HTTP/2.0\r\nX: y\r\n\r\n", &missing_host},
    {"HostWithSpace", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n", &bad_host},
    {"HostHighByte", "GET / HTTP/1.1\r\nHost: a\xc3\xa9\r\n\r\n", &bad_host},
    {"HostWithSlash", "GET / HTTP/1.1\r\nHost: a/b\r\n\r\n", &bad_host},
    {"HostWithTab", "GET / HTTP/1.1\r\nHost: a\tb\r\n\r\n", &bad_host},
    {"HostOn10", "GET / HTTP/1.0\r\nHost: a\"b\r\n\r\n", &bad_host},
    {"NameWithSpace", "GET / HTTP/1.1\r\nHost: x\r\nX Y: 1\r\n\r\n", &bad_name},
    {"NameHighByte", "GET / HTTP/1.1\r\nHost: x\r\nX\xc3\xa9: 1\r\n\r\n", &bad_name},
    {"ValueBareCr", "GET / HTTP/1.1\r\nHost: x\r\nX: a\rb\r\n\r\n", &bad_value},
    {"ValueNul", "GET / HTTP/1.1\r\nHost: x\r\nX: a\0b\r\n\r\n"s, &bad_value},
    {"ValueDel", "GET / HTTP/1.1\r\nHost: x\r\nX: a\x7f\r\n\r\n", &bad_value},
    {"ValueUnitSeparator", "GET / HTTP/1.1\r\nHost: x\r\nX: a\x1f\r\n\r\n", &bad_value},
    {"Version20", "GET / HTTP/2.0\r\nHost: x\r\n\r\n", &bad_version},
    {"Version09", "GET / HTTP/0.9\r\nHost: x\r\n\r\n", &bad_version},
    {"Version30WithoutHost", "GET / HTTP/3.0\r\n\r\n", &bad_version},
    {"VersionMillion", "GET / HTTP/1000000.0\r\nHost: x\r\n\r\n", &bad_version},
    {"PriOnPath", "PRI / HTTP/2.0\r\n\r\n", &bad_version},
};

// Test output names the case, not the bytes of the parameter.
void PrintTo(const bad_head& c, std::ostream* os) { *os << c.name; }

INSTANTIATE_TEST_SUITE_P(wire, bad_head_replies, testing::ValuesIn(bad_heads),
                         [](const testing::TestParamInfo<bad_head>& i) { return std::string(i.param.name); });

// Heads cut short by the peer's end of stream: a silent end before any byte, a plain 400 after one.
TEST(error_replies, end_of_stream_inside_head) {
  struct cut {
    const char* sent;
    const std::string* reply;  // nullptr: no reply at all
  };
  const cut cuts[] = {
      {"", nullptr},
      {"G", &bad_request},
      {"GET / HTTP/1.1", &bad_request},
      {"GET / HTTP/1.1\r\nHost: x\r\n", &bad_request},
      {"GET / HTTP/1.1\r\nHost: x\r\n\r", &bad_request},
  };
  for (const cut& k : cuts) {
    SCOPED_TRACE(testing::PrintToString(std::string(k.sent)));
    wire::client c(wire::server_port(hello));
    c.send(k.sent);
    c.shutdown_write();
    expect_bytes(c.read_until_close(), k.reply ? *k.reply : "");
  }
}

// Pipelined behind a good request, a bad one is answered only after the good one's whole response.
TEST(error_replies, bad_head_behind_good_one) {
  const std::string big = wire::random_bytes(3000);
  const std::string chunked =
      "HTTP/1.1 200 OK\r\nDate: <DATE>\r\nContent-Type: application/octet-stream\r\n"
      "Transfer-Encoding: chunked\r\n\r\nbb8\r\n" +
      big + "\r\n0\r\n\r\n";
  const std::string post = "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n";
  struct pipelined {
    std::string_view body;
    std::string first;
    std::string first_reply;
    std::string bad;
    const std::string* bad_reply;
  };
  const pipelined cases[] = {
      {hello, good_get, served_11, "GET /\r\n\r\n", &bad_request},
      {big, good_get, chunked, "GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: gzip\r\n\r\n",
       &not_implemented},
      {hello, good_get, served_11, "GET / HTTP/1.1\r\n\r\n", &missing_host},
      // Line ends between requests: only after a POST, and only four bytes of them, are skipped.
      {hello, good_get, served_11, "\r\n" + good_get, &bad_request},
      {hello, post, served_11, "\r\n\r\n\r\n" + good_get, &bad_request},
  };
  for (const pipelined& p : cases) {
    SCOPED_TRACE(p.first + p.bad);
    wire::client c(wire::server_port(p.body));
    c.send(p.first + p.bad + good_get);
    expect_bytes(read_like(c, p.first_reply), p.first_reply);
    expect_bytes(c.read_exact(p.bad_reply->size()), *p.bad_reply);
    expect_end(c, end_kind::closed_at_once);
  }
}

// Heads close to a check that they pass: served as usual.
TEST(error_replies, heads_that_pass) {
  const std::string head_11 = served_11.substr(0, served_11.size() - hello.size());
  const std::string not_found =
      "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
      "nosniff\r\n"
      "Date: <DATE>\r\nContent-Length: 19\r\n\r\n404 page not found\n";
  struct passing {
    const char* name;
    std::string head;
    const std::string* reply;
    end_kind end;
  };
  const passing cases[] = {
      {"LowerCaseMethod", "get / HTTP/1.1\r\nHost: x\r\n\r\n", &served_11, end_kind::open},
      {"Version12AnsweredAs11", "GET / HTTP/1.2\r\nHost: x\r\n\r\n", &served_11, end_kind::open},
      {"Version10WithoutHost", "GET / HTTP/1.0\r\n\r\n", &served_10, end_kind::closed_at_once},
      {"EmptyHost", "GET / HTTP/1.1\r\nHost:\r\n\r\n", &served_11, end_kind::open},
      {"TabAndHighByteInValue", "GET / HTTP/1.1\r\nHost: x\r\nX: a\tb\xc3\xa9\r\n\r\n", &served_11,
       end_kind::open},
      {"ContinuationLine", "GET / HTTP/1.1\r\nHost: x\r\nX: a\r\n\tb\r\n\r\n", &served_11, end_kind::open},
      {"CodingIgnoredOn10", "GET / HTTP/1.0\r\nTransfer-Encoding: gzip\r\n\r\n", &served_10,
       end_kind::closed_at_once},
      {"EqualContentLengths",
       "POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\nContent-Length: 5\r\n\r\nhello", &served_11,
       end_kind::open},
      {"HeadWithZeroLength", "HEAD / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", &head_11,
       end_kind::open},
      {"BadEscapeInQuery", "GET /?a%zz HTTP/1.1\r\nHost: x\r\n\r\n", &served_11, end_kind::open},
      {"EmptyPort", "GET http://h:/ HTTP/1.1\r\nHost: h\r\n\r\n", &served_11, end_kind::open},
      {"ConnectWithoutHost", "CONNECT /x HTTP/1.1\r\n\r\n", &served_11, end_kind::open},
      {"Version01Dot1", "GET / HTTP/01.1\r\nHost: x\r\n\r\n", &served_11, end_kind::open},
      {"VersionSigned", "GET / HTTP/+1.+1\r\nHost: x\r\n\r\n", &served_11, end_kind::open},
      {"AllTokenCharsInMethod", "M!#$%&'*+-.^_`|~9 / HTTP/1.1\r\nHost: x\r\n\r\n", &served_11,
       end_kind::open},
      {"BareLineFeeds", "GET / HTTP/1.1\nHost: x\n\n", &served_11, end_kind::open},
      {"HostNameAnyCase", "GET / HTTP/1.1\r\nhOST: [::1]:80\r\n\r\n", &served_11, end_kind::open},
      {"EmptyNameSkipped", "GET / HTTP/1.1\r\nHost: x\r\n: y\r\n\r\n", &served_11, end_kind::open},
      {"EmptyContentLength", "POST / HTTP/1.1\r\nHost: x\r\nContent-Length:\r\n\r\n", &served_11,
       end_kind::open},
      {"ChunkedAnyCase", "POST / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding:  ChUnKeD \r\n\r\n0\r\n\r\n",
       &served_11, end_kind::open},
      {"HighEscapeInAuthority", "GET http://h%c3%a9/ HTTP/1.1\r\nHost: x\r\n\r\n", &served_11,
       end_kind::open},
      {"UserinfoInAuthority", "GET http://u:p%41@h:80/ HTTP/1.1\r\nHost: x\r\n\r\n", &served_11,
       end_kind::open},
      {"ConnectEmptyTarget", "CONNECT  HTTP/1.1\r\n\r\n", &not_found, end_kind::open},
  };
  for (const passing& p : cases) {
    SCOPED_TRACE(p.name);
    wire::client c(wire::server_port(hello));
    c.send(p.head);
    expect_bytes(read_like(c, *p.reply), *p.reply);
    expect_end(c, p.end);
  }
}

// A request head of exactly `total` bytes, the final empty line included, padded with field lines of
// `line_size` bytes (the last one takes what is left, at most 2 * line_size - 1 bytes).
std::string padded_head(std::size_t total, std::size_t line_size) {
  std::string head = "GET / HTTP/1.1\r\nHost: x\r\n";
  std::size_t left = total - head.size() - 2;
  while (left > 0) {
    std::size_t line = left < 2 * line_size ? left : line_size;
    head += "X: " + std::string(line - 5, 'a') + "\r\n";
    left -= line;
  }
  return head + "\r\n";
}

// Heads of many short lines, and of one line that spans many reads.
constexpr std::size_t line_sizes[] = {1000, head_budget};

TEST(read_budget, head_filling_the_budget_is_served) {
  for (std::size_t line_size : line_sizes) {
    SCOPED_TRACE(line_size);
    std::string head = padded_head(head_budget, line_size);
    ASSERT_EQ(head.size(), head_budget);
    wire::client c(wire::server_port(hello));
    c.send(head);
    expect_bytes(read_like(c, served_11), served_11);
    expect_end(c, end_kind::open);  // the next head has a budget of its own
  }
}

TEST(read_budget, one_byte_more_gets_431_and_lingers) {
  std::vector<std::string> heads;
  for (std::size_t line_size : line_sizes) heads.push_back(padded_head(head_budget + 1, line_size));
  heads.push_back("GET /" + std::string(head_budget, 'a') + " HTTP/1.1\r\nHost: x\r\n\r\n");
  for (const std::string& head : heads) {
    SCOPED_TRACE(head.substr(0, 40));
    ASSERT_GT(head.size(), head_budget);
    wire::client c(wire::server_port(hello));
    c.send(head);
    expect_bytes(c.read_exact(too_large.size()), too_large);
    expect_end(c, end_kind::lingering);
  }
}

// Keeps sending 1024-byte field lines, never the empty line, until the server answers (or a bound far
// past the budget). Sends without blocking, so a server that stops reading cannot hang the test.
std::size_t send_endless_head(wire::client& c) {
  const std::string line = "X-Line: " + std::string(1014, 'a') + "\r\n";
  std::string start = "GET / HTTP/1.1\r\nHost: x\r\n";
  std::size_t sent = 0;
  while (sent < 4 * head_budget) {
    pollfd p{c.fd(), POLLIN | POLLOUT, 0};
    if (::poll(&p, 1, 5000) <= 0 || (p.revents & ~POLLOUT) != 0) break;
    std::string_view chunk = start.empty() ? std::string_view(line).substr(sent % line.size()) : start;
    ssize_t n = ::send(c.fd(), chunk.data(), chunk.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EAGAIN || errno == EINTR) continue;
      break;
    }
    if (!start.empty()) {
      start.erase(0, static_cast<std::size_t>(n));
      continue;
    }
    sent += static_cast<std::size_t>(n);
  }
  return sent;
}

TEST(read_budget, endless_head_gets_431_once_budget_is_used) {
  wire::client c(wire::server_port(hello));
  std::size_t sent = send_endless_head(c);
  EXPECT_GE(sent + 64, head_budget);  // no answer before the budget is used up
  expect_bytes(c.read_exact(too_large.size()), too_large);
  expect_end(c, end_kind::lingering);
}

// The 417: an ordinary response through the writer, and the connection ends at once after it.
TEST(expectation, unmet_expectation_gets_417) {
  const std::string reply_11 =
      "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: <DATE>\r\nContent-Length: 0\r\n\r\n";
  const std::string reply_head =
      "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nDate: <DATE>\r\n\r\n";
  const std::string reply_10 =
      "HTTP/1.0 417 Expectation Failed\r\nConnection: close\r\nDate: <DATE>\r\nContent-Length: 0\r\n\r\n";
  struct expect_case {
    const char* name;
    std::string head;
    const std::string* reply;
  };
  const expect_case cases[] = {
      {"Get", "GET / HTTP/1.1\r\nHost: x\r\nExpect: foo\r\n\r\n", &reply_11},
      {"Head", "HEAD / HTTP/1.1\r\nHost: x\r\nExpect: foo\r\n\r\n", &reply_head},
      {"Http10", "GET / HTTP/1.0\r\nExpect: foo\r\n\r\n", &reply_10},
      {"Http10KeepAlive", "GET / HTTP/1.0\r\nConnection: keep-alive\r\nExpect: foo\r\n\r\n", &reply_10},
      {"TokenGlued", "GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-continuex\r\n\r\n", &reply_11},
      {"OnlyFirstValueCounts", "GET / HTTP/1.1\r\nHost: x\r\nExpect: foo\r\nExpect: 100-continue\r\n\r\n",
       &reply_11},
      {"WithBody", "POST / HTTP/1.1\r\nHost: x\r\nExpect: foo\r\nContent-Length: 5\r\n\r\nhello", &reply_11},
      // A body too large to throw away is closed early, which would end with the lingering close
      // after any other response.
      {"WithBodyTooLargeToThrowAway",
       "POST / HTTP/1.1\r\nHost: x\r\nExpect: foo\r\nContent-Length: 300000\r\n\r\n", &reply_11},
  };
  for (const expect_case& k : cases) {
    SCOPED_TRACE(k.name);
    wire::client c(wire::server_port(hello));
    c.send(k.head + good_get);
    expect_bytes(read_like(c, *k.reply), *k.reply);
    expect_end(c, end_kind::closed_at_once);
  }
}

TEST(expectation, continue_and_empty_expectations_pass) {
  const char* heads[] = {
      "GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-Continue\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nExpect: foo, 100-continue\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nExpect: foo\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: x\r\nExpect:\r\n\r\n",
  };
  for (const char* head : heads) {
    SCOPED_TRACE(head);
    wire::client c(wire::server_port(hello));
    c.send(head);
    expect_bytes(read_like(c, served_11), served_11);
    expect_end(c, end_kind::open);
  }
}

// The HTTP/2 connection preface passes intake as a request and gets the router's 400 for the "*"
// target; the rest of the preface is never read as a request.
TEST(http_2_preface, preface_gets_400_and_ends_at_once) {
  const std::string reply =
      "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <DATE>\r\nContent-Length: 0\r\n\r\n";
  const char* sent[] = {
      "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
      "PRI * HTTP/2.0\r\nHost: x\r\n\r\n",  // not the preface form, but the same answer for "*"
  };
  for (const char* s : sent) {
    SCOPED_TRACE(s);
    wire::client c(wire::server_port(hello));
    c.send(s);
    expect_bytes(read_like(c, reply), reply);
    expect_end(c, end_kind::closed_at_once);
  }
}

}  // namespace
