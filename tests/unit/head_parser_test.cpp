// Tests of request-head intake: a table of heads, each fed whole, byte by byte and split at every
// offset, with the outcome and the record compared; then long values fed the same ways, the CR/LF
// skip after a POST, early failures, long lines and allocation-free reuse.
#include "http/head_parser.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "head_drive.hpp"
#include "http/chars.hpp"

// Counts heap allocations while `counting` is set, to show that a warm parser allocates nothing.
namespace {
std::atomic<bool> counting{false};
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  if (counting.load(std::memory_order_relaxed)) allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
// Not inlined, so the compiler never pairs a new-expression with the free() in here.
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace std::literals;
using http::body_framing;
using http::failure_kind;
using http::head_parser;
using http::status_reason;
using st = head_parser::status;

using outcome = head_drive::outcome;

// Feeds `input` as the connection loop does (see head_drive.hpp); a broken contract fails the test.
outcome drive(head_parser& p, std::string_view input, const std::vector<std::size_t>& cuts, bool after_post,
              bool eof_with_last) {
  return head_drive::drive(p, input, cuts, after_post, eof_with_last,
                           [](bool ok, const char* what) { EXPECT_TRUE(ok) << what; });
}

struct want {
  failure_kind kind = failure_kind::none;  // none: the head is done
  status_reason reason = status_reason::none;
  std::string_view method = "GET";
  std::string_view target = "/";
  std::string_view proto = "HTTP/1.1";
  int major = 1;
  int minor = 1;
  std::string_view host = "a";
  body_framing framing = body_framing::none;
  std::int64_t length = 0;
  bool has_close = false;  // element tests over all Connection values
  bool has_keep_alive = false;
  bool first_close = false;  // boundary tests in the first Connection value
  bool first_keep_alive = false;
  bool expect_continue = false;
  bool wants_close = false;
  bool ambiguous = false;  // framing a front end could read differently
  bool preface = false;
};

struct row {
  const char* name;
  std::string_view head;  // everything the parser must take
  want w;
  std::string_view rest = "";  // bytes after the head, which must stay untaken
  bool after_post = false;
};

constexpr auto malformed = want{.kind = failure_kind::malformed};
constexpr auto te_501 = want{.kind = failure_kind::unsupported_transfer_coding};
constexpr want status_error(status_reason r) { return want{.kind = failure_kind::status_error, .reason = r}; }
constexpr auto v505 = status_error(status_reason::unsupported_version);
constexpr auto no_host = status_error(status_reason::missing_host);
constexpr auto bad_host = status_error(status_reason::malformed_host);
constexpr auto bad_name = status_error(status_reason::invalid_header_name);
constexpr auto bad_value = status_error(status_reason::invalid_header_value);

#define H11 "GET / HTTP/1.1\r\nHost: a\r\n"
#define H10 "GET / HTTP/1.0\r\n"
#define P11 "POST / HTTP/1.1\r\nHost: a\r\n"

const row rows[] = {
    // Plain heads and what the record takes from them.
    {"crlf line ends", H11 "\r\n"sv, {}},
    {"lf line ends", "GET / HTTP/1.1\nHost: a\n\n"sv, {}},
    {"mixed line ends", "GET / HTTP/1.1\r\nHost: a\n\r\n"sv, {}},
    {"next request stays untaken", H11 "\r\n"sv, {}, "GET /next HTTP/1.1\r\n\r\n"sv},
    {"body stays untaken",
     "POST /p HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n"sv,
     {.method = "POST", .target = "/p", .framing = body_framing::content_length, .length = 5},
     "hello"sv},
    {"lower-case method is a method of its own", "get / HTTP/1.1\r\nHost: a\r\n\r\n"sv, {.method = "get"}},
    {"1.0 needs no Host and closes",
     H10 "\r\n"sv,
     {.proto = "HTTP/1.0", .minor = 0, .host = "", .wants_close = true}},
    {"1.2 is served as 1.x", "GET / HTTP/1.2\r\nHost: a\r\n\r\n"sv, {.proto = "HTTP/1.2", .minor = 2}},
    {"leading zero in the major", "GET / HTTP/01.1\r\nHost: a\r\n\r\n"sv, {.proto = "HTTP/01.1"}},
    {"signed version numbers",
     "GET / HTTP/+1.-0\r\n\r\n"sv,
     {.proto = "HTTP/+1.-0", .minor = 0, .host = "", .wants_close = true}},
    {"largest minor",
     "GET / HTTP/1.1000000\r\nHost: a\r\n\r\n"sv,
     {.proto = "HTTP/1.1000000", .minor = 1000000}},
    {"absolute target gives the host",
     "GET http://example.com:8080/x?q HTTP/1.1\r\nHost: other\r\n\r\n"sv,
     {.target = "http://example.com:8080/x?q", .host = "example.com:8080"}},
    {"CONNECT needs no Host",
     "CONNECT example.com:443 HTTP/1.1\r\n\r\n"sv,
     {.method = "CONNECT", .target = "example.com:443", .host = "example.com:443"}},
    {"query escapes are not checked", "GET /?%zz HTTP/1.1\r\nHost: a\r\n\r\n"sv, {.target = "/?%zz"}},
    {"empty Host value", "GET / HTTP/1.1\r\nHost:\r\n\r\n"sv, {.host = ""}},
    {"Host value trimmed", "GET / HTTP/1.1\r\nHost: \t a \t\r\n\r\n"sv, {}},
    {"field names match in any case", "GET / HTTP/1.1\r\nhOsT: a\r\n\r\n"sv, {}},
    {"tab and high bytes in values pass", H11 "X-A: a\tb\xff\r\n\r\n"sv, {}},
    {"empty name skipped with its continuation", H11 ": bad\x01\r\n more\x01\r\n\r\n"sv, {}},
    {"continuation of another field", H11 "X-A: b\r\n\tc\r\n\r\n"sv, {}},

    // Connection elements over all values, and the close wish they give.
    {"1.0 keep-alive",
     H10 "Connection: keep-alive\r\n\r\n"sv,
     {.proto = "HTTP/1.0", .minor = 0, .host = "", .has_keep_alive = true, .first_keep_alive = true}},
    {"1.0 keep-alive and close",
     H10 "Connection: Keep-Alive, close\r\n\r\n"sv,
     {.proto = "HTTP/1.0",
      .minor = 0,
      .host = "",
      .has_close = true,
      .has_keep_alive = true,
      .first_close = true,
      .first_keep_alive = true,
      .wants_close = true}},
    {"1.0 keep-alive in a later field",
     H10 "Connection: x\r\nconnection: keep-alive\r\n\r\n"sv,
     {.proto = "HTTP/1.0", .minor = 0, .host = "", .has_keep_alive = true}},
    {"1.0 keep-alive glued to a word",
     H10 "Connection: keep-alivex\r\n\r\n"sv,
     {.proto = "HTTP/1.0", .minor = 0, .host = "", .wants_close = true}},
    {"1.1 close",
     H11 "Connection: close\r\n\r\n"sv,
     {.has_close = true, .first_close = true, .wants_close = true}},
    {"1.1 close in a later field",
     H11 "Connection: foo\r\nCONNECTION: bar ,\tCLOSE \r\n\r\n"sv,
     {.has_close = true, .wants_close = true}},
    {"1.1 close only inside elements", H11 "Connection: closed, x close,\r\n\r\n"sv, {.first_close = true}},
    {"1.1 close followed by a high byte", H11 "Connection: close\xc2\xa0\r\n\r\n"sv, {}},
    {"continuation joins Connection elements",
     H11 "Connection: keep-alive,\r\n  close \r\n\r\n"sv,
     {.has_close = true,
      .has_keep_alive = true,
      .first_close = true,
      .first_keep_alive = true,
      .wants_close = true}},
    {"continuation splits a word", H11 "Connection: clo\r\n\tse\r\n\r\n"sv, {}},

    // Expect: only the first value, by the boundary match.
    {"100-continue",
     P11 "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n"sv,
     {.method = "POST", .framing = body_framing::content_length, .length = 5, .expect_continue = true}},
    {"100-continue after a comma", H11 "Expect: foo, 100-Continue\r\n\r\n"sv, {.expect_continue = true}},
    {"100-continue after a tab", H11 "Expect: x\t100-CONTINUE\r\n\r\n"sv, {.expect_continue = true}},
    {"100-continue glued after a word",
     H11 "Expect: x100-continue\r\n\r\n"sv,
     {.kind = failure_kind::expectation_failed}},
    {"100-continue glued before a word",
     H11 "Expect: 100-continues\r\n\r\n"sv,
     {.kind = failure_kind::expectation_failed}},
    {"other expectation on 1.0",
     H10 "Expect: foo\r\n\r\n"sv,
     {.kind = failure_kind::expectation_failed,
      .proto = "HTTP/1.0",
      .minor = 0,
      .host = "",
      .wants_close = true}},
    {"later Expect fields are not read",
     H11 "Expect: foo\r\nExpect: 100-continue\r\n\r\n"sv,
     {.kind = failure_kind::expectation_failed}},
    {"empty first Expect", H11 "Expect:\r\nExpect: foo\r\n\r\n"sv, {}},

    // Body framing.
    {"chunked",
     P11 "Transfer-Encoding: chunked\r\n\r\n"sv,
     {.method = "POST", .framing = body_framing::chunked}},
    {"chunked trimmed, any case",
     P11 "Transfer-Encoding: \t CHUNKED \t\r\n\r\n"sv,
     {.method = "POST", .framing = body_framing::chunked}},
    {"chunked removes a bad Content-Length, and closes",
     P11 "Content-Length: x\r\nTransfer-Encoding: chunked\r\n\r\n"sv,
     {.method = "POST", .framing = body_framing::chunked, .wants_close = true, .ambiguous = true}},
    {"chunked removes differing lengths, and closes",
     P11 "Content-Length: 1\r\nContent-Length: 2\r\nTransfer-Encoding: chunked\r\n\r\n"sv,
     {.method = "POST", .framing = body_framing::chunked, .wants_close = true, .ambiguous = true}},
    {"HEAD with chunked reads no body, and closes",
     "HEAD / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"sv,
     {.method = "HEAD", .wants_close = true, .ambiguous = true},
     "5\r\nhello\r\n0\r\n\r\n"sv},
    {"1.0 ignores Transfer-Encoding",
     "POST / HTTP/1.0\r\nTransfer-Encoding: gzip\r\nContent-Length: 5\r\n\r\n"sv,
     {.method = "POST",
      .proto = "HTTP/1.0",
      .minor = 0,
      .host = "",
      .framing = body_framing::content_length,
      .length = 5,
      .wants_close = true,
      .ambiguous = true}},
    {"1.0 ignores chunked",
     "POST / HTTP/1.0\r\nTransfer-Encoding: chunked\r\nContent-Length: 5\r\n\r\n"sv,
     {.method = "POST",
      .proto = "HTTP/1.0",
      .minor = 0,
      .host = "",
      .framing = body_framing::content_length,
      .length = 5,
      .wants_close = true,
      .ambiguous = true}},
    {"Content-Length 0 declares no body", P11 "Content-Length: 0\r\n\r\n"sv, {.method = "POST"}},
    {"Content-Length trimmed",
     P11 "Content-Length: \t 42 \t\r\n\r\n"sv,
     {.method = "POST", .framing = body_framing::content_length, .length = 42}},
    {"equal Content-Lengths count once",
     P11 "Content-Length: 5\r\nContent-Length:  5\t\r\n\r\n"sv,
     {.method = "POST", .framing = body_framing::content_length, .length = 5}},
    {"largest Content-Length",
     P11 "Content-Length: 9223372036854775807\r\n\r\n"sv,
     {.method = "POST", .framing = body_framing::content_length, .length = 9223372036854775807}},
    {"leading zeros in Content-Length",
     P11 "Content-Length: 007\r\n\r\n"sv,
     {.method = "POST", .framing = body_framing::content_length, .length = 7}},
    {"empty Content-Length counts as none", P11 "Content-Length:\r\n\r\n"sv, {.method = "POST"}},
    {"HEAD with Content-Length 0",
     "HEAD / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\nContent-Length: 0\r\n\r\n"sv,
     {.method = "HEAD"}},
    {"only exact HEAD is HEAD",
     "head / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n"sv,
     {.method = "head", .framing = body_framing::content_length, .length = 5}},

    // The HTTP/2 preface and its near misses.
    {"preface",
     "PRI * HTTP/2.0\r\n\r\n"sv,
     {.method = "PRI",
      .target = "*",
      .proto = "HTTP/2.0",
      .major = 2,
      .minor = 0,
      .host = "",
      .framing = body_framing::undeclared,
      .wants_close = true,
      .preface = true},
     "SM\r\n\r\n"sv},
    {"preface with a skipped empty-name line",
     "PRI * HTTP/2.0\r\n: x\r\n\r\n"sv,
     {.method = "PRI",
      .target = "*",
      .proto = "HTTP/2.0",
      .major = 2,
      .minor = 0,
      .host = "",
      .framing = body_framing::undeclared,
      .wants_close = true,
      .preface = true}},
    {"PRI with a Host field is no preface",
     "PRI * HTTP/2.0\r\nHost: a\r\n\r\n"sv,
     {.method = "PRI", .target = "*", .proto = "HTTP/2.0", .major = 2, .minor = 0}},
    {"PRI with another field needs Host", "PRI * HTTP/2.0\r\nX: y\r\n\r\n"sv, no_host},
    {"PRI with HTTP/2.00 needs Host", "PRI * HTTP/2.00\r\n\r\n"sv, no_host},
    {"PRI with a path", "PRI / HTTP/2.0\r\n\r\n"sv, v505},
    {"PRI with 2.1", "PRI * HTTP/2.1\r\n\r\n"sv, v505},

    // The request line: its split, the method token, the version, the target.
    {"no space", "GET\r\n\r\n"sv, malformed},
    {"one space", "GET /\r\n\r\n"sv, malformed},
    {"starts with a space", " GET / HTTP/1.1\r\nHost: a\r\n\r\n"sv, malformed},
    {"empty request line", "\r\n" H11 "\r\n"sv, malformed},
    {"method with an at sign", "G@T / HTTP/1.1\r\nHost: a\r\n\r\n"sv, malformed},
    {"space after the protocol", "GET / HTTP/1.1 \r\nHost: a\r\n\r\n"sv, malformed},
    {"lower-case protocol", "GET / http/1.1\r\nHost: a\r\n\r\n"sv, malformed},
    {"version without a dot", "GET / HTTP/1\r\n\r\n"sv, malformed},
    {"empty minor", "GET / HTTP/1.\r\n\r\n"sv, malformed},
    {"empty major", "GET / HTTP/.1\r\n\r\n"sv, malformed},
    {"sign without digits", "GET / HTTP/1.+\r\n\r\n"sv, malformed},
    {"negative major", "GET / HTTP/-1.1\r\n\r\n"sv, malformed},
    {"minor above a million", "GET / HTTP/1.1000001\r\n\r\n"sv, malformed},
    {"two dots", "GET / HTTP/1.1.1\r\n\r\n"sv, malformed},
    {"NUL after the protocol", "GET / HTTP/1.1\0\r\nHost: a\r\n\r\n"sv, malformed},
    {"third space belongs to the protocol", "GET /a b HTTP/1.1\r\nHost: a\r\n\r\n"sv, malformed},
    {"empty target", "GET  HTTP/1.1\r\nHost: a\r\n\r\n"sv, malformed},
    {"bare file name", "GET index.html HTTP/1.1\r\nHost: a\r\n\r\n"sv, malformed},
    {"target starting with a colon", "GET :x HTTP/1.1\r\nHost: a\r\n\r\n"sv, malformed},
    {"bad path escape", "GET /%zz HTTP/1.1\r\nHost: a\r\n\r\n"sv, malformed},
    {"control byte in the target", "GET /\x01 HTTP/1.1\r\nHost: a\r\n\r\n"sv, malformed},
    {"unclosed bracket", "GET http://[::1/ HTTP/1.1\r\nHost: a\r\n\r\n"sv, malformed},
    {"letter in the port", "GET http://a:8x/ HTTP/1.1\r\nHost: a\r\n\r\n"sv, malformed},

    // Field lines: a colon in each.
    {"first field line continues nothing", "GET / HTTP/1.1\r\n Host: a\r\n\r\n"sv, malformed},
    {"line without a colon", H11 "garbage\r\n\r\n"sv, malformed},
    {"bare CR line", H11 "\r\r\n\r\n"sv, malformed},

    // The checks made at the empty line (Host, framing, version, names, values), each alone.
    {"two Host fields", H11 "Host: a\r\n\r\n"sv, malformed},
    {"two Host fields in other cases on 1.0", H10 "host: a\r\nHOST: a\r\n\r\n"sv, malformed},
    {"gzip", H11 "Transfer-Encoding: gzip\r\n\r\n"sv, te_501},
    {"list of codings", H11 "Transfer-Encoding: gzip, chunked\r\n\r\n"sv, te_501},
    {"identity", H11 "Transfer-Encoding: identity\r\n\r\n"sv, te_501},
    {"empty coding", H11 "Transfer-Encoding:\r\n\r\n"sv, te_501},
    {"two chunked fields", H11 "Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n\r\n"sv, te_501},
    {"differing Content-Lengths", P11 "Content-Length: 5\r\nContent-Length: 6\r\n\r\n"sv, malformed},
    {"empty and non-empty Content-Length", P11 "Content-Length:\r\nContent-Length: 5\r\n\r\n"sv, malformed},
    {"signed Content-Length", P11 "Content-Length: +5\r\n\r\n"sv, malformed},
    {"space inside Content-Length", P11 "Content-Length: 5 5\r\n\r\n"sv, malformed},
    {"negative Content-Length", P11 "Content-Length: -1\r\n\r\n"sv, malformed},
    {"Content-Length above the 64-bit range", P11 "Content-Length: 9223372036854775808\r\n\r\n"sv, malformed},
    {"hexadecimal Content-Length", P11 "Content-Length: 0x5\r\n\r\n"sv, malformed},
    {"HEAD with Content-Length 5", "HEAD / HTTP/1.1\r\nHost: a\r\nContent-Length: 5\r\n\r\n"sv, malformed},
    {"HEAD with empty Content-Length", "HEAD / HTTP/1.1\r\nHost: a\r\nContent-Length:\r\n\r\n"sv, malformed},
    {"HEAD with Content-Length 00", "HEAD / HTTP/1.1\r\nHost: a\r\nContent-Length: 00\r\n\r\n"sv, malformed},
    {"HTTP/2.0 GET", "GET / HTTP/2.0\r\nHost: a\r\n\r\n"sv, v505},
    {"HTTP/0.9", "GET / HTTP/0.9\r\n\r\n"sv, v505},
    {"HTTP/1000000.0", "GET / HTTP/1000000.0\r\nHost: a\r\n\r\n"sv, v505},
    {"missing Host", "GET / HTTP/1.1\r\n\r\n"sv, no_host},
    {"missing Host on 1.2", "GET / HTTP/1.2\r\n\r\n"sv, no_host},
    {"absolute target does not replace Host", "GET http://a/ HTTP/1.1\r\n\r\n"sv, no_host},
    {"Host with a space before the colon is no Host", "GET / HTTP/1.1\r\nHost : a\r\n\r\n"sv, no_host},
    {"space in Host", "GET / HTTP/1.1\r\nHost: a b\r\n\r\n"sv, bad_host},
    {"high byte in Host", "GET / HTTP/1.1\r\nHost: \xc3\xa9\r\n\r\n"sv, bad_host},
    {"Host joined by a continuation", "GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n"sv, bad_host},
    {"space before a colon", H11 "X-A : b\r\n\r\n"sv, bad_name},
    {"at sign in a name", H11 "X@A: b\r\n\r\n"sv, bad_name},
    {"high byte in a name", H11 "X\xc3\xa9: b\r\n\r\n"sv, bad_name},
    {"NUL in a value", H11 "X-A: b\0c\r\n\r\n"sv, bad_value},
    {"bare CR in a value", H11 "X-A: b\rc\r\n\r\n"sv, bad_value},
    {"CR before CR LF", H11 "X-A: b\r\r\n\r\n"sv, bad_value},
    {"DEL in a value", H11 "X-A: \x7f\r\n\r\n"sv, bad_value},
    {"control byte in a continuation", H11 "X-A: b\r\n c\x1f\r\n\r\n"sv, bad_value},
    // A stray CR is trimmed off framing values, so they pass their own checks and fail the value check.
    {"equal Content-Lengths but for a CR", P11 "Content-Length: 5\r\nContent-Length: 5\r\r\n\r\n"sv,
     bad_value},
    {"chunked with a stray CR", P11 "Transfer-Encoding: chunked\r\r\n\r\n"sv, bad_value},

    // Two faults at once: the earlier check decides.
    {"bad version and two Host fields", "GET / HTTP/2.0\r\nHost: a\r\nHost: b\r\n\r\n"sv, malformed},
    {"two Host fields and gzip", H11 "Host: b\r\nTransfer-Encoding: gzip\r\n\r\n"sv, malformed},
    {"gzip and a bad Content-Length", H11 "Transfer-Encoding: gzip\r\nContent-Length: x\r\n\r\n"sv, te_501},
    {"gzip on 3.0", "GET / HTTP/3.0\r\nHost: a\r\nTransfer-Encoding: gzip\r\n\r\n"sv, te_501},
    {"bad Content-Length and bad version", "GET / HTTP/3.0\r\nHost: a\r\nContent-Length: x\r\n\r\n"sv,
     malformed},
    {"bad version and missing Host", "GET / HTTP/2.0\r\n\r\n"sv, v505},
    {"missing Host and a bad name", "GET / HTTP/1.1\r\nX A: b\r\n\r\n"sv, no_host},
    {"bad Host and a bad value", "GET / HTTP/1.1\r\nHost: a b\r\nX: \x01\r\n\r\n"sv, bad_host},
    {"bad name and an unmet expectation", H11 "X A: b\r\nExpect: foo\r\n\r\n"sv, bad_name},
    {"line without a colon after a bad name", H11 "X A: b\r\ngarbage\r\n\r\n"sv, malformed},
    {"bad request line and a missing empty line", "GET /\r\nHost: a\r\n"sv, malformed},

    // End of stream.
    {"nothing at all", ""sv, {.kind = failure_kind::peer_gone}},
    {"cut inside the request line", "GET / HT"sv, malformed},
    {"request line without LF", "GET / HTTP/1.1"sv, malformed},
    {"request line only", "GET / HTTP/1.1\r\n"sv, malformed},
    {"no empty line", H11 ""sv, malformed},
    {"cut inside the empty line", H11 "\r"sv, malformed},

    // After a POST up to four CR or LF bytes are skipped; after anything else they are not.
    {"post: CR LF CR LF skipped", "\r\n\r\n" H11 "\r\n"sv, {}, "", true},
    {"post: LF LF skipped", "\n\n" H11 "\r\n"sv, {}, "", true},
    {"post: one CR LF skipped", "\r\n" H11 "\r\n"sv, {}, "", true},
    {"post: nothing to skip", H11 "\r\n"sv, {}, "", true},
    {"post: six bytes, four skipped", "\r\n\r\n\r\n" H11 "\r\n"sv, malformed, "", true},
    {"post: end of stream", ""sv, {.kind = failure_kind::peer_gone}, "", true},
    {"post: CR LF then end of stream", "\r\n"sv, {.kind = failure_kind::peer_gone}, "", true},
    {"post: four bytes then end of stream", "\r\n\r\n"sv, {.kind = failure_kind::peer_gone}, "", true},
    {"post: short request line then end of stream", "\nGE"sv, malformed, "", true},
    {"get: CR LF CR LF is not skipped", "\r\n\r\n" H11 "\r\n"sv, malformed},
};

void expect_request(const http::request& r, const want& w) {
  EXPECT_EQ(r.method, w.method);
  EXPECT_EQ(r.target, w.target);
  EXPECT_EQ(r.proto, w.proto);
  EXPECT_EQ(r.major, w.major);
  EXPECT_EQ(r.minor, w.minor);
  EXPECT_EQ(r.host, w.host);
  EXPECT_EQ(r.framing, w.framing);
  EXPECT_EQ(r.content_length, w.length);
  EXPECT_EQ(r.connection_has_close, w.has_close);
  EXPECT_EQ(r.connection_has_keep_alive, w.has_keep_alive);
  EXPECT_EQ(r.connection_first_close, w.first_close);
  EXPECT_EQ(r.connection_first_keep_alive, w.first_keep_alive);
  EXPECT_EQ(r.expect_continue, w.expect_continue);
  EXPECT_EQ(r.wants_close, w.wants_close);
  EXPECT_EQ(r.framing_ambiguous, w.ambiguous);
  EXPECT_EQ(r.is_preface, w.preface);
}

// Checks one way of feeding a row against the row's expectations and against the whole feed.
void check_run(head_parser& p, const row& r, const outcome& o, const outcome& whole) {
  EXPECT_EQ(o.kind, r.w.kind);
  EXPECT_EQ(o.reason, r.w.reason);
  EXPECT_EQ(o.status, r.w.kind == failure_kind::none ? st::done : st::failed);
  EXPECT_EQ(o.taken, whole.taken);
  const bool has_record = r.w.kind == failure_kind::none || r.w.kind == failure_kind::expectation_failed;
  if (has_record) {
    EXPECT_EQ(o.taken, r.head.size());
    expect_request(p.req(), r.w);
  }
}

// Feeds one row whole, with the end of stream, one byte at a time and split once at every offset.
void check_row(head_parser& p, const row& r) {
  SCOPED_TRACE(r.name);
  std::string input(r.head);
  input += r.rest;
  const outcome whole = drive(p, input, {}, r.after_post, false);
  check_run(p, r, whole, whole);
  {
    SCOPED_TRACE("whole, end of stream with it");
    check_run(p, r, drive(p, input, {}, r.after_post, true), whole);
  }
  {
    SCOPED_TRACE("one byte at a time");
    std::vector<std::size_t> cuts;
    for (std::size_t i = 1; i < input.size(); ++i) cuts.push_back(i);
    check_run(p, r, drive(p, input, cuts, r.after_post, false), whole);
  }
  for (std::size_t at = 1; at < input.size(); ++at) {
    SCOPED_TRACE("split at " + std::to_string(at));
    check_run(p, r, drive(p, input, {at}, r.after_post, false), whole);
  }
}

TEST(head_parser, table_fed_whole_bytewise_and_split) {
  head_parser p;  // one parser for every run, so state left over by reset() would show
  for (const row& r : rows) check_row(p, r);
}

// Heads at the edges of what the in-place reader takes as it stands: every line it leaves to the
// streaming path (a tab or another control byte, a CR that is not part of the line end, a
// continuation, a name with a byte outside the token set, a missing colon) next to lines it reads;
// an empty name, which it skips as the streaming path does; names it must tell apart from the ones
// it matches; and request lines around the size it keeps in the parser.
const std::string in_place_edges[] = {
    H11 "X-A: a\tb\r\nConnection: close\r\n\r\n",
    H11 "X-A:\tb\r\nX-B: c \t\r\n\r\n",
    H11 "Connection: keep-alive\r\n close\r\nX: y\r\n\r\n",
    H11 "Connection: keep-alive\r\n\tclose\r\n\r\n",
    H11 "Content-Length: 5\r\n 5\r\n\r\nhello",
    H11 "X-A: b\r\rc\r\nHost: b\r\n\r\n",
    H11 "X-A: b\r\n\r\r\n\r\n",
    H11 "X-A: \x7f\r\n\r\n",
    H11 "X-A: a\0\r\n\r\n",
    H11 "X-A: caf\xc3\xa9\r\nHost: \xc3\xa9\r\n\r\n",
    H11 ": empty name\r\nX: y\r\n\r\n",
    H11 "X A: b\r\nX: y\r\n\r\n",
    H11 "X_A.b~c!#$%&'*+^`|: v\r\n\r\n",
    H11 "no colon at all\r\n\r\n",
    H11 "X-Name-Of-Exactly-32-Bytes-Long!: v\r\n\r\n",
    "GET / HTTP/1.1\r\nhOsT:   a   \r\n\r\n",
    "GET / HTTP/1.1\r\nHOST: a\r\nCONNECTION: CLOSE\r\nEXPECT: 100-CONTINUE\r\n\r\n",
    "POST / HTTP/1.1\r\nHost: a\r\nTRANSFER-ENCODING: CHUNKED\r\nCONTENT-LENGTH: 1\r\n\r\n",
    "GET / HTTP/1.1\r\nHost_: a\r\nHos: a\r\nHosts: a\r\n\r\n",
    H11 "Content_Length: 5\r\nContent-Lengtj: 5\r\nTransfer-Encodinh: x\r\nConnectioN: close\r\n\r\n",
    H11 "Expec~: x\r\nExpecT: 100-continue\r\n\r\n",
    H11 "Host:\r\nX:\r\nX:    \r\n\r\n",
    "GET / HTTP/1.1\r\nHost: " + std::string(300, 'h') + "\r\n\r\n",
    "GET / HTTP/1.1\nHost: a\nConnection: close\n\nGET / HTTP/1.1\n\n",
    "GET / HTTP/1.1\r\nHost: a\n\r\n",
    "GET / HTTP/1.1\r\r\nHost: a\r\n\r\n",
    "GET /\t HTTP/1.1\r\nHost: a\r\n\r\n",
    "GET /a%20b?q=%zz;x HTTP/1.0\r\n\r\n",
    "GET /a?b HTTP/1.1\r\nHost: a\r\n\r\n",
    "GET /\xff\x80 HTTP/1.1\r\nHost: a\r\n\r\n",
    "GET http://example.com/p HTTP/1.1\r\nHost: a\r\n\r\n",
    "OPTIONS * HTTP/1.1\r\nHost: a\r\n\r\n",
    "CONNECT /p HTTP/1.1\r\n\r\n",
    "GET " + std::string(251, '/') + " HTTP/1.1\r\nHost: a\r\n\r\n",  // a request line of 256 bytes
    "GET " + std::string(252, '/') + " HTTP/1.1\r\nHost: a\r\n\r\n",  // and of 257
    "GET /" + std::string(5000, 'p') + " HTTP/1.1\r\nHost: a\r\n\r\n",
    "GET / HTTP/1.1\r\n" + std::string(400, 'X') + ": v\r\nHost: a\r\n\r\n",
    // Around what the reader of the usual head takes: one Host among fields no check reads, on
    // version 1; everything else goes the general way from the line where it shows.
    "GET / HTTP/1.1\r\nHost: a\r\nHost: a\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: a\r\nX: y\r\nhost: b\r\n\r\n",
    "GET / HTTP/1.1\r\nX: y\r\nHost: a\r\n\r\n",
    "GET / HTTP/1.1\r\nH: a\r\nHo: a\r\nHOS: a\r\nost: a\r\nHost-: a\r\n\r\n",
    "GET / HTTP/1.1\r\nHost:    \r\n\r\n",
    "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: \xc3\xa9xample.com\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: example.com/\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: 0123456789abcdef\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: 0123456789abcdef0\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: 0123456789abcde/\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: a\r\nX-Seventeen-Bytes: v\r\nX-Eighteen-Bytes-x: v\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: a\r\nExpect: nothing\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: a\r\nContent-Length: 0\r\n\r\n",
    "GET / HTTP/1.1\r\nTransfer-Encoding: chunked\r\nHost: a\r\n\r\n",
    "GET / HTTP/1.1\r\nX: y\r\n\r\n",
    "GET / HTTP/1.0\r\nX: y\r\n\r\n",
    "GET / HTTP/1.0\r\nHost: a\r\n\r\n",
    "GET / HTTP/1.0\r\nHost: a\r\nConnection: keep-alive\r\n\r\n",
    "GET / HTTP/1.2\r\nX: y\r\n\r\n",
    "CONNECT a:1 HTTP/1.1\r\nX: y\r\n\r\n",
    "CONNECT a:1 HTTP/1.1\r\nHost: b/\r\n\r\n",
    "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n",
    "PRI * HTTP/2.0\r\nX: y\r\n\r\n",
    "GET / HTTP/2.0\r\nHost: a\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: a\r\n\x00\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: a\r\nX:\x01\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: a\r\nX\xff: y\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: a\r\nX: y\r\n z\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: a\r\nX: y\r\n\r\r\n",
    "GET / HTTP/1.1\r\nHost: a\r\nX: y\r\n",
    "GET / HTTP/1.1\r\nHost: a",
    // The general reader going on from a line the usual head's reader does not take, with the
    // state of the lines before it: the open field continued, the Host value's results carried.
    "GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: a\r\n\tb\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: a\r\n /\r\n\r\n",
    "GET / HTTP/1.1\r\nHost:\r\n a\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: a\r\nX: y\r\n z\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: a/\r\nConnection: close\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: a\r\nConnection: close\r\nHost: a\r\n\r\n",
    "GET / HTTP/1.1\r\nX: y\r\nConnection: close\r\nHost: a\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: " + std::string(300, 'h') + "\r\nConnection: close\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: " + std::string(300, 'h') + "\r\n continued\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: a\r\nX A: b\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: a\r\nno colon\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: a\r\nX: a\tb\r\nHost: b\r\n\r\n",
    "GET / HTTP/1.1\r\nHost: a\r\n: empty\r\n more\r\n\r\n",
    "GET / HTTP/1.0\r\nHost: a\r\nConnection: keep-alive\r\nX: y\r\n\r\n",
    "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\nabc",
    "GET / HTTP/1.1\r\nHost: a\r\nExpect: 100-continue\r\n\r\n",
    // Long values, which the line scan crosses 64 bytes a step past their first 64: the byte
    // that stops it (a control byte, DEL, a lone CR) on either side of a step's edge, and bytes
    // from 0x7f on that send a step to the exact look without stopping it.
    H11 "X-A: " + std::string(100, 'v') + "\x01" + std::string(50, 'v') + "\r\n\r\n",
    H11 "X-A: " + std::string(59, 'v') + "\x7f" + std::string(200, 'v') + "\r\n\r\n",
    H11 "X-A: " + std::string(123, 'v') + "\t" + std::string(3, 'v') + "\r\n\r\n",
    H11 "X-A: " + std::string(187, 'v') + "\rv\r\n\r\n",
    H11 "X-A: " + std::string(300, '\xc3') + "\r\nConnection: close\r\n\r\n",
    H11 "Cookie: " + std::string(2000, 'c') + "\r\nX-B: " + std::string(70, '~') + "\r\n\r\n",
    H11 "X-A: " + std::string(127, ' ') + "v" + std::string(64, ' ') + "\r\n\r\n",
    // Heads as a proxy forwards them: a query, the client's address and a request id, with and
    // without a long cookie.
    "GET /?id=100001 HTTP/1.1\r\nHost: 127.0.0.1:447\r\nUser-Agent: Mozilla/5.0 (X11; Linux x86_64)\r\n"
    "Accept: */*\r\nX-Forwarded-For: 198.51.100.2\r\nX-Request-Id: "
    "6f1c3a7e-0001-4b2d-9e8f-00001f2e5a5b\r\n\r\n",
    "GET /a/b?id=7&x=%zz HTTP/1.1\r\nHost: h\r\nX-Forwarded-For: 198.51.100.2\r\nCookie: " +
        std::string(2000, 'k') + "\r\n\r\n",
    // Targets around the 16 bytes after the method's space in which the next space is looked for
    // at once, and a space that is not the last.
    "GET /0123456789abcd HTTP/1.1\r\nHost: h\r\n\r\n",
    "GET /0123456789abcde HTTP/1.1\r\nHost: h\r\n\r\n",
    "GET /0123456789abcdef HTTP/1.1\r\nHost: h\r\n\r\n",
    "OPTIONS /0123456789abcdef?x HTTP/1.0\r\n\r\n",
    "GET /0123456789abcdef HTTP/1.1 \r\nHost: h\r\n\r\n",
    "GET /a b HTTP/1.1\r\nHost: h\r\n\r\n",
    "GET /?q\x7f HTTP/1.1\r\nHost: h\r\n\r\n",
    "GET /?q\rx HTTP/1.1\r\nHost: h\r\n\r\n",
    "GET / HTTP/1.1\r\n" +
        [] {
          std::string many;
          for (int i = 0; i < 40; ++i) many += "X-" + std::to_string(i) + ": " + std::string(i, 'v') + "\r\n";
          return many;
        }() +
        "Host: a\r\n\r\n",
};

// The in-place reader must give exactly what the streaming path gives. A parser that streams every
// byte, fed whole, is the reference for one that reads in place, fed whole, with the end of stream,
// and cut once at every offset (the cut line then goes the streaming way, the lines around it in
// place): the outcome, the bytes taken and every field of the record.
TEST(head_parser, in_place_reader_agrees_with_streaming_path) {
  struct input {
    std::string bytes;
    bool after_post;
  };
  std::vector<input> inputs;
  for (const row& r : rows) inputs.push_back({std::string(r.head) + std::string(r.rest), r.after_post});
  for (const std::string& head : in_place_edges) {
    inputs.push_back({head, false});
    inputs.push_back({"\r\n" + head, true});
  }
  struct result {
    outcome o;
    std::string record;
  };
  auto run = [](head_parser& p, std::string_view in, const std::vector<std::size_t>& cuts, bool after_post,
                bool eof) {
    const outcome o = drive(p, in, cuts, after_post, eof);
    const bool has_record = o.kind == failure_kind::none || o.kind == failure_kind::expectation_failed;
    return result{o, has_record ? head_drive::record_text(p.req()) : ""};
  };
  auto expect_same = [](const result& got, const result& want) {
    EXPECT_EQ(got.o.status, want.o.status);
    EXPECT_EQ(got.o.kind, want.o.kind);
    EXPECT_EQ(got.o.reason, want.o.reason);
    EXPECT_EQ(got.o.taken, want.o.taken);
    EXPECT_EQ(got.o.started, want.o.started);
    EXPECT_EQ(got.record, want.record);
  };
  head_parser streaming = head_parser::streaming_only();
  // The server's parser scans with the widest scans the processor has; the narrow ones must agree
  // as well.
  head_parser widest;
  head_parser narrow = head_parser::narrow_scans();
  for (const input& in : inputs) {
    SCOPED_TRACE(in.bytes.substr(0, 80));
    const result reference = run(streaming, in.bytes, {}, in.after_post, false);
    const result reference_eof = run(streaming, in.bytes, {}, in.after_post, true);
    for (head_parser* in_place : {&widest, &narrow}) {
      SCOPED_TRACE(in_place == &narrow ? "narrow scans" : "widest scans");
      expect_same(run(*in_place, in.bytes, {}, in.after_post, false), reference);
      expect_same(run(*in_place, in.bytes, {}, in.after_post, true), reference_eof);
      for (std::size_t at = 1; at < in.bytes.size(); ++at) {
        SCOPED_TRACE("cut at " + std::to_string(at));
        expect_same(run(*in_place, in.bytes, {at}, in.after_post, false), reference);
      }
    }
  }
}

// Values longer than anything the parser keeps of them (the first 255 bytes of Host, 17 bytes of
// a name, 12 of a word or element, 7 of a coding), with the byte that decides placed past that
// prefix. Every way of feeding them must still give today's answer, so a check that looked only
// at a kept prefix, or lost a blank or CR at a piece's end, fails here.
TEST(head_parser, long_values_are_checked_whole) {
  const std::size_t n = 400;  // longer than every kept prefix
  const std::string x(n, 'x');
  const std::string sp(n, ' ');
  const std::string tabs(n, '\t');
  const std::string zeros(n, '0');
  const std::string host(n, 'h');
  const std::string name(n, 'n');
  const auto h11 = [](const std::string& fields) {
    return "GET / HTTP/1.1\r\nHost: a\r\n" + fields + "\r\n";
  };
  const auto p11 = [](const std::string& fields) {
    return "POST / HTTP/1.1\r\nHost: a\r\n" + fields + "\r\n";
  };
  const auto head11 = [](const std::string& fields) {
    return "HEAD / HTTP/1.1\r\nHost: a\r\n" + fields + "\r\n";
  };
  const auto host_head = [](const std::string& value) {
    return "GET / HTTP/1.1\r\nHost: " + value + "\r\n\r\n";
  };
  const auto cl = [](std::int64_t length) {
    return want{.method = "POST", .framing = body_framing::content_length, .length = length};
  };
  const want chunked{.method = "POST", .framing = body_framing::chunked};
  // Chunked coding beside a Content-Length: served, then the connection ends.
  const want chunked_closing{
      .method = "POST", .framing = body_framing::chunked, .wants_close = true, .ambiguous = true};

  struct long_row {
    const char* name;
    std::string head;
    want w;
  };
  const long_row long_rows[] = {
      // Host: every byte is checked; the record keeps the first host_keep bytes.
      {"long Host", host_head(host), {.host = std::string_view(host).substr(0, head_parser::host_keep)}},
      {"long Host, bad byte at its end", host_head(host + "\x80"), bad_host},
      {"long Host, space inside past the prefix", host_head(host + " h"), bad_host},
      {"long Host, trailing blanks trimmed", host_head("a" + sp + tabs), {}},
      {"long Host, blanks inside", host_head("a" + sp + tabs + "b"), bad_host},
      {"long Host continued", host_head(host + "\r\n" + sp + "h"), bad_host},
      {"long Host continued by blanks only", host_head(host + "\r\n" + sp), bad_host},
      {"long Host, CR inside then the line end", host_head(host + "\r" + sp), bad_host},

      // Connection: elements over every value, words in the first.
      {"long first Connection ends with close",
       h11("Connection: " + x + ", close\r\n"),
       {.has_close = true, .first_close = true, .wants_close = true}},
      {"close after a long word and a space", h11("Connection: " + x + " close\r\n"), {.first_close = true}},
      {"close glued to a long word", h11("Connection: " + x + "close\r\n"), {}},
      {"close with long blanks around it",
       h11("Connection: ," + sp + "close" + tabs + ",x\r\n"),
       {.has_close = true, .first_close = true, .wants_close = true}},
      {"close and a word after long blanks", h11("Connection: close" + sp + "x\r\n"), {.first_close = true}},
      {"close joined after a long value",
       h11("Connection: " + x + ",\r\n" + sp + "close\r\n"),
       {.has_close = true, .first_close = true, .wants_close = true}},
      {"keep-alive in a long later value",
       "GET / HTTP/1.0\r\nConnection: x\r\nConnection: " + x + "," + sp + "Keep-Alive" + sp + "\r\n\r\n",
       {.proto = "HTTP/1.0", .minor = 0, .host = "", .has_keep_alive = true}},
      {"long element that starts with keep-alive",
       "GET / HTTP/1.0\r\nConnection: keep-alive" + x + "\r\n\r\n",
       {.proto = "HTTP/1.0", .minor = 0, .host = "", .wants_close = true}},

      // Transfer-Encoding: the first value, trimmed of blanks, CR and LF, must be chunked.
      {"chunked between long blanks", p11("Transfer-Encoding:" + sp + "chunked" + tabs + "\r\n"), chunked},
      {"chunked then a long tail", p11("Transfer-Encoding: chunked" + x + "\r\n"), te_501},
      {"chunked, long blanks, a word", p11("Transfer-Encoding: chunked" + sp + "x\r\n"), te_501},
      {"long coding", p11("Transfer-Encoding: " + x + "\r\n"), te_501},
      {"chunked continued by long blanks", p11("Transfer-Encoding: chunked\r\n" + sp + "\r\n"), chunked},
      {"chunked continued by a word", p11("Transfer-Encoding: chunked\r\n" + sp + "x\r\n"), te_501},
      {"long second coding", p11("Transfer-Encoding: chunked\r\nTransfer-Encoding: " + x + "\r\n"), te_501},

      // Content-Length: texts are compared whole, numbers read whole.
      {"length behind long zeros", p11("Content-Length: " + zeros + "5\r\n"), cl(5)},
      {"equal long lengths", p11("Content-Length: " + zeros + "5\r\nContent-Length:" + sp + zeros + "5\r\n"),
       cl(5)},
      {"long lengths differing in the last digit",
       p11("Content-Length: " + zeros + "5\r\nContent-Length: " + zeros + "6\r\n"), malformed},
      {"long lengths differing in leading zeros",
       p11("Content-Length: " + zeros + "5\r\nContent-Length: 0" + zeros + "5\r\n"), malformed},
      {"short and long length of one value", p11("Content-Length: 5\r\nContent-Length: " + zeros + "5\r\n"),
       malformed},
      {"length between long blanks", p11("Content-Length:" + sp + "7" + tabs + "\r\n"), cl(7)},
      {"length, long blanks, a digit", p11("Content-Length: 7" + sp + "7\r\n"), malformed},
      {"length continued by long blanks", p11("Content-Length: 7\r\n" + sp + "\r\n"), cl(7)},
      {"length continued by a digit", p11("Content-Length: 7\r\n" + sp + "7\r\n"), malformed},
      {"long length with a letter at its end", p11("Content-Length: " + zeros + "x\r\n"), malformed},
      {"long run of nines", p11("Content-Length: " + std::string(n, '9') + "\r\n"), malformed},
      {"empty and long blank lengths",
       p11("Content-Length:\r\nContent-Length:" + sp + "\r\n"),
       {.method = "POST"}},
      {"HEAD with long zeros", head11("Content-Length: " + zeros + "\r\n"), malformed},
      {"HEAD with 0 between long blanks",
       head11("Content-Length:" + sp + "0" + sp + "\r\n"),
       {.method = "HEAD"}},
      {"chunked removes a long bad length",
       p11("Content-Length: " + x + "\r\nTransfer-Encoding: chunked\r\n"), chunked_closing},

      // Expect: the first value, by words.
      {"100-continue after a long word",
       p11("Expect: " + x + ",100-continue\r\nContent-Length: 1\r\n"),
       {.method = "POST", .framing = body_framing::content_length, .length = 1, .expect_continue = true}},
      {"100-continue glued to a long tail",
       h11("Expect: 100-continue" + x + "\r\n"),
       {.kind = failure_kind::expectation_failed}},
      {"100-continue joined after a long value",
       h11("Expect: " + x + "\r\n" + tabs + "100-continue\r\n"),
       {.expect_continue = true}},
      {"long blank Expect value continued",
       h11("Expect:" + sp + "\r\n" + sp + "\r\n"),
       {.kind = failure_kind::expectation_failed}},
      {"long later Expect", h11("Expect:\r\nExpect: " + x + "\r\n"), {}},

      // Names: only a whole name is told apart.
      {"long token name", h11(name + ": v\r\n"), {}},
      {"long name with a bad byte at its end", h11(name + "@: v\r\n"), bad_name},
      {"long name without a colon", h11(name + "\r\n"), malformed},
      {"Transfer-Encoding with a tail is another field",
       p11("Transfer-Encodingx: gzip\r\n"),
       {.method = "POST"}},
      {"Content-Length with a long tail is another field",
       p11("Content-Length" + name + ": x\r\n"),
       {.method = "POST"}},
      {"Host with a tail is no Host", "GET / HTTP/1.1\r\nHostx: a\r\n\r\n", no_host},

      // Control bytes anywhere in a long value, and none in a skipped one.
      {"control byte at the end of a long value", h11("X-A: " + x + "\x01\r\n"), bad_value},
      {"bare CR after long blanks", h11("X-A: a" + sp + "\r" + sp + "b\r\n"), bad_value},
      {"long value of an empty name", h11(": " + x + "\x01\r\n"), {}},
  };
  head_parser p;
  for (const long_row& lr : long_rows) check_row(p, row{lr.name, lr.head, lr.w});
}

// A Host value is made of host-field bytes only: letters, digits and ! $ % & ' ( ) * + , - . : ; =
// [ ] _ ~. Every other byte value inside one fails it, whichever other check it would also fail.
// Blanks around the value are trimmed before the check, as for every field.
TEST(head_parser, host_value_bytes) {
  struct host_row {
    std::string_view value;
    bool ok;
  };
  const host_row readable[] = {
      {"example.com", true},
      {"example.com:8080", true},
      {"[::1]:80", true},
      {"a!$%&'()*+,-.:;=[]_~z09", true},
      {" \texample.com\t ", true},
      {"ex ample", false},
      {"ex\tample", false},
      {"h/", false},
      {"h@x", false},
      {"h\"", false},
      {"h<", false},
      {"h#", false},
      {"h?", false},
  };
  const auto is_host_byte = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("!$%&'()*+,-.:;=[]_~").find(c) != std::string_view::npos;
  };
  std::vector<std::string> values;  // every byte value but LF, which would end the line, inside one
  for (int b = 0; b < 256; ++b)
    if (b != '\n') values.push_back(std::string("h") + static_cast<char>(b) + "x");
  std::vector<host_row> rows(std::begin(readable), std::end(readable));
  for (const std::string& v : values) rows.push_back({v, is_host_byte(v[1])});
  head_parser p;
  for (const host_row& r : rows) {
    const std::string value(r.value);
    SCOPED_TRACE(testing::PrintToString(value));
    const std::size_t first = value.find_first_not_of(" \t"), last = value.find_last_not_of(" \t");
    const std::string trimmed = value.substr(first, last + 1 - first);
    const std::string head = "GET / HTTP/1.1\r\nHost: " + value + "\r\n\r\n";
    check_row(p, row{"Host value", head, r.ok ? want{.host = trimmed} : bad_host});
  }
}

// A Host value of every length up to past two 16-byte groups, with every byte value (but LF, which
// ends the line) at every position: the answer of the usual head's reader, which looks at the
// value in groups, must be the streaming path's, and valid exactly when every byte is a host byte.
TEST(head_parser, host_value_byte_at_every_position) {
  head_parser streaming = head_parser::streaming_only();
  head_parser in_place;
  for (std::size_t n = 1; n <= 40; ++n) {
    std::string value(n, 'h');
    for (std::size_t at = 0; at < n; ++at) {
      for (int b = 0; b < 256; ++b) {
        if (b == '\n') continue;
        value[at] = static_cast<char>(b);
        const std::string head = "GET / HTTP/1.1\r\nHost: " + value + "\r\n\r\n";
        const outcome reference = drive(streaming, head, {}, false, false);
        const outcome got = drive(in_place, head, {}, false, false);
        ASSERT_EQ(got.status, reference.status) << "length " << n << ", byte " << b << " at " << at;
        ASSERT_EQ(got.kind, reference.kind) << "length " << n << ", byte " << b << " at " << at;
        ASSERT_EQ(got.reason, reference.reason) << "length " << n << ", byte " << b << " at " << at;
        ASSERT_EQ(got.taken, reference.taken) << "length " << n << ", byte " << b << " at " << at;
        if (got.kind == failure_kind::none) {
          ASSERT_TRUE(http::is_host_field_byte(static_cast<unsigned char>(b)) || b == ' ' || b == '\t') << b;
          ASSERT_EQ(head_drive::record_text(in_place.req()), head_drive::record_text(streaming.req()));
        } else if (b != ' ' && b != '\t' && b != '\r') {
          ASSERT_EQ(got.reason, status_reason::malformed_host)
              << "length " << n << ", byte " << b << " at " << at;
        }
      }
      value[at] = 'h';
    }
  }
}

// A fault in the request line or in a field line is known once that line ends; the connection
// must not wait for the rest of a head that may never come.
TEST(head_parser, line_faults_surface_without_the_rest_of_the_head) {
  const std::string_view heads[] = {
      "GET /\r\n",
      "G@T / HTTP/1.1\r\n",
      "GET / HTTP/1.1 \r\n",
      "GET index.html HTTP/1.1\r\n",
      "GET / HTTP/1.1\r\n Host: a\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nno colon\r\n",
  };
  head_parser p;
  for (std::string_view h : heads) {
    SCOPED_TRACE(h);
    p.reset(false);
    std::size_t consumed = 0;
    EXPECT_EQ(p.feed(h, consumed, false), st::failed);
    EXPECT_EQ(p.failure(), failure_kind::malformed);
    EXPECT_EQ(consumed, h.size());
  }
}

// A later check may still need the next line (a continuation changes the value), so a field
// fault found in a field line is reported only at the empty line.
TEST(head_parser, head_faults_wait_for_the_empty_line) {
  head_parser p;
  p.reset(false);
  std::size_t consumed = 0;
  EXPECT_EQ(p.feed("GET / HTTP/1.1\r\nHost: a\r\nHost: b\r\n", consumed, false), st::need_more);
  EXPECT_EQ(p.feed("\r\n", consumed, false), st::failed);
  EXPECT_EQ(p.failure(), failure_kind::malformed);
}

TEST(head_parser, post_skip_waits_for_four_bytes) {
  head_parser p;
  p.reset(true);
  std::size_t consumed = 7;
  EXPECT_EQ(p.feed("\r\n", consumed, false), st::need_more);
  EXPECT_EQ(consumed, 0u);
  EXPECT_EQ(p.feed("\r\n\r", consumed, false), st::need_more);
  EXPECT_EQ(consumed, 0u);
  EXPECT_FALSE(p.started());
  EXPECT_EQ(p.feed("\r\n\r\n", consumed, false), st::need_more);
  EXPECT_EQ(consumed, 4u);
  EXPECT_FALSE(p.started());
  const std::string_view head = "GET / HTTP/1.1\r\nHost: a\r\n\r\n";
  EXPECT_EQ(p.feed(head, consumed, false), st::done);
  EXPECT_EQ(consumed, head.size());
  EXPECT_TRUE(p.started());

  // Only the CR/LF bytes at the very start are skipped; the request line begins at the first other byte.
  p.reset(true);
  EXPECT_EQ(p.feed("\nG", consumed, false), st::need_more);
  EXPECT_EQ(consumed, 0u);
  EXPECT_EQ(p.feed("\nGET / HTTP/1.1\r\nHost: a\r\n\r\n", consumed, false), st::done);
  EXPECT_EQ(p.req().method, "GET");
}

TEST(head_parser, started_tells_peer_gone_from_a_cut_head) {
  head_parser p;
  p.reset(false);
  std::size_t consumed = 0;
  EXPECT_FALSE(p.started());
  EXPECT_EQ(p.feed("G", consumed, false), st::need_more);
  EXPECT_TRUE(p.started());
  EXPECT_EQ(p.feed("", consumed, true), st::failed);
  EXPECT_EQ(p.failure(), failure_kind::malformed);
}

TEST(head_parser, result_is_final_until_reset) {
  head_parser p;
  p.reset(false);
  std::size_t consumed = 0;
  ASSERT_EQ(p.feed("GET / HTTP/1.1\r\nHost: a\r\n\r\nGET", consumed, false), st::done);
  EXPECT_EQ(p.feed("GET / HTTP/1.1\r\n", consumed, false), st::done);
  EXPECT_EQ(consumed, 0u);
  EXPECT_EQ(p.req().method, "GET");
}

// Lines of about a mebibyte arrive in 4096-byte reads, as the connection loop delivers them.
TEST(head_parser, mebibyte_lines_in_small_feeds) {
  const std::string long_path = "/" + std::string(1 << 20, 'p');
  const std::string long_value(1 << 20, 'v');
  const std::string heads[] = {
      "GET " + long_path + " HTTP/1.1\r\nHost: a\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nX-Big: " + long_value + "\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a\r\nConnection: x\r\n " + long_value + ", close\r\n\r\n",
  };
  head_parser p;
  for (const std::string& head : heads) {
    p.reset(false);
    std::string_view left = head;
    st s = st::need_more;
    while (s == st::need_more && !left.empty()) {
      std::size_t consumed = 0;
      const std::string piece(left.substr(0, 4096));  // dropped after the feed, as the caller does
      s = p.feed(piece, consumed, false);
      left.remove_prefix(consumed);
    }
    ASSERT_EQ(s, st::done);
    EXPECT_TRUE(left.empty());
  }
  EXPECT_TRUE(p.req().connection_first_close);
  EXPECT_TRUE(p.req().wants_close);

  p.reset(false);
  std::size_t consumed = 0;
  ASSERT_EQ(p.feed(heads[0], consumed, false), st::done);
  EXPECT_EQ(p.req().target, long_path);
  EXPECT_EQ(p.req().url.path, long_path);
}

// The value check looks at several bytes at once: every byte value in every position of a word
// must still get its own verdict (control bytes but tab fail; 0x80 and above pass).
TEST(head_parser, every_byte_value_in_every_position_of_a_value) {
  head_parser p;
  for (int b = 0; b < 256; ++b) {
    if (b == '\n') continue;  // it would end the line
    const bool bad = (b < 0x20 && b != '\t') || b == 0x7f;
    for (std::size_t at = 1; at < 23; ++at) {
      std::string value(24, 'a');
      value[at] = static_cast<char>(b);
      const std::string head = "GET / HTTP/1.1\r\nHost: a\r\nX-A: " + value + "\r\n\r\n";
      const outcome o = drive(p, head, {}, false, false);
      ASSERT_EQ(o.reason, bad ? status_reason::invalid_header_value : status_reason::none)
          << b << " at " << at;
    }
  }
}

// What a head costs does not grow with its field lines: a warm parser takes mebibyte values of
// every field it reads, and of one it does not, in 4096-byte pieces without a single allocation.
TEST(head_parser, mebibyte_field_lines_allocate_nothing) {
  const std::string big(1 << 20, '0');
  const std::string_view names[] = {
      "Host: ",    "Connection: ", "Transfer-Encoding: ", "Content-Length: ", "Expect: ",
      "X-Other: ", "X-Name-"};
  head_parser p;
  for (std::string_view field : names) {
    SCOPED_TRACE(field);
    const std::string head = "POST / HTTP/1.1\r\nHost: a\r\n" + std::string(field) + big;
    for (int round = 0; round < 2; ++round) {  // the first round warms the request line's storage
      p.reset(false);
      allocations = 0;
      counting = round == 1;
      std::string_view left = head;
      st s = st::need_more;
      while (s == st::need_more && !left.empty()) {
        std::size_t consumed = 0;
        s = p.feed(left.substr(0, 4096), consumed, false);
        left.remove_prefix(consumed);
      }
      counting = false;
      EXPECT_EQ(s, st::need_more);
      EXPECT_TRUE(left.empty());
    }
    EXPECT_EQ(allocations.load(), 0);
  }
}

long allocations_during_feed(head_parser& p, std::string_view head) {
  p.reset(false);
  std::size_t consumed = 0;
  allocations = 0;
  counting = true;
  const st s = p.feed(head, consumed, false);
  counting = false;
  EXPECT_EQ(s, st::done);
  EXPECT_EQ(consumed, head.size());
  return allocations.load();
}

TEST(head_parser, warm_parser_allocates_nothing) {
  const std::string_view typical =
      "GET /index.html?page=2 HTTP/1.1\r\n"
      "Host: www.example.com:8080\r\n"
      "User-Agent: Mozilla/5.0 (X11; Linux x86_64) test/1.0\r\n"
      "Accept: text/html,application/xhtml+xml;q=0.9,*/*;q=0.8\r\n"
      "Accept-Language: en-GB,en;q=0.5\r\n"
      "Connection: keep-alive, Upgrade-Insecure-Requests\r\n"
      "Connection: x\r\n"
      "Expect: 100-continue, something-longer-than-the-small-buffer\r\n"
      "Content-Length: 0\r\n"
      "\r\n";
  // A request line too long for the parser's own room takes storage, which a warm parser has: a
  // cold parser does allocate for it (so the counter works), a warm one does not.
  const std::string long_line = "GET /" + std::string(400, 'p') + " HTTP/1.1\r\nHost: a\r\n\r\n";
  head_parser p;
  EXPECT_GT(allocations_during_feed(p, long_line), 0);
  EXPECT_EQ(allocations_during_feed(p, long_line), 0);
  // A typical head needs no storage at all, even in a parser that never read one.
  head_parser cold;
  EXPECT_EQ(allocations_during_feed(cold, typical), 0);
  EXPECT_EQ(allocations_during_feed(p, typical), 0);

  // Fields that no later step reads are checked and let go, so their number costs no memory.
  std::string many = "GET / HTTP/1.1\r\nHost: a\r\n";
  for (int i = 0; i < 5000; ++i)
    many += "X-Field-" + std::to_string(i) + ": some value of moderate length\r\n";
  many += "\r\n";
  EXPECT_EQ(allocations_during_feed(p, many), 0);
}

}  // namespace

namespace {

// A field kind's state is started afresh only when a head's first field of that kind opens: a head
// without that field, read after one with it on the same parser, must read exactly as on a fresh
// parser (outcome and record).
TEST(head_parser, a_field_kind_leaves_nothing_for_the_next_head_without_it) {
  const std::string before[] = {
      H11 "Connection: close, keep-alive\r\n\r\n",
      "GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
      H11 "Expect: nothing-known\r\n\r\n",
      H11 "Expect: 100-continue\r\nContent-Length: 3\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: a b\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: " + std::string(300, 'h') + "\r\n\r\n",
      H11 "Transfer-Encoding: chunked\r\n\r\n",
      H11 "Transfer-Encoding: gzip\r\n\r\n",
      H11 "Content-Length: 5\r\nContent-Length: 6\r\n\r\n",
      H11 "Content-Length: 7\r\n\r\n",
  };
  const std::string after[] = {
      "GET / HTTP/1.1\r\nHost: a\r\n\r\n",
      "GET / HTTP/1.0\r\n\r\n",
      "GET / HTTP/1.1\r\n\r\n",
      "HEAD / HTTP/1.1\r\nHost: a\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nContent-Length: 3\r\n\r\n",
      "POST / HTTP/1.1\r\nHost: a\r\nTransfer-Encoding: chunked\r\n\r\n",
      "GET / HTTP/1.1\r\nHost: b\r\nExpect: \r\n\r\n",
  };
  auto read = [](head_parser& p, std::string_view head) {
    const outcome o = drive(p, head, {}, false, false);
    const bool has_record = o.kind == failure_kind::none || o.kind == failure_kind::expectation_failed;
    return std::to_string(static_cast<int>(o.status)) + " " + std::to_string(static_cast<int>(o.kind)) + " " +
           std::to_string(static_cast<int>(o.reason)) + " " + std::to_string(o.taken) + " " +
           (has_record ? head_drive::record_text(p.req()) : "");
  };
  for (const std::string& first : before) {
    for (const std::string& second : after) {
      SCOPED_TRACE(first.substr(0, 60) + " then " + second);
      head_parser fresh;
      head_parser reused;
      (void)read(reused, first);
      EXPECT_EQ(read(reused, second), read(fresh, second));
    }
  }
}

}  // namespace
