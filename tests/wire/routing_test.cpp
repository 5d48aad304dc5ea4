// Wire tests of the routing rules: the redirect to the canonical path, the server's own reply to
// OPTIONS *, the 400 for any other "*" target, and CONNECT looked up as received, with how each ends.
#include <gtest/gtest.h>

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
using wire::end_kind;

// Each row of a table gives the bytes of one request, the reply wanted and the state the
// connection must be in afterwards, and one parameterized test plays the rows one by one, each on
// its own connection. Replies that recur come from a helper or from shared strings, while HEAD,
// POST and HTTP/1.0 variants are mostly spelled out, because their fields differ. A separate test
// covers the one exchange that needs two sends, with an interim reply between them.
constexpr std::string_view hello = "Hello,World!";

// The 301 to a GET: the link body names `href` (the target with HTML escapes, raw high bytes).
std::string redirect_get(std::string_view location, std::string_view href) {
  // The length is counted over the escaped link, not over the Location value. The fixed text takes
  // 35 bytes, so an href of "/b" gives 37, the number written out by hand in DotDot. For the query
  // "q=\xc3\xa9" the Location spells the two bytes as "%c3%a9" but the body carries them raw: href
  // is 7 bytes and the length 42.
  std::string body = "<a href=\"" + std::string(href) + "\">Moved Permanently</a>.\n\n";
  return "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: " +
         std::string(location) + "\r\nDate: <DATE>\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// One row of the table.
struct routed {
  // Becomes the last part of the test's name, so it must be unique in the table and hold only
  // letters, digits and underscores.
  const char* name;
  // Sent as it stands, head and body together; an owning string, since some rows append thousands
  // of body bytes.
  std::string request;
  // Compared with the Date value masked, so rows write <DATE> in its place. Field order counts.
  std::string reply;
  // Judged only after the reply has been read.
  end_kind end;
};

// Holds no state; it only ties the test body to the table.
class routing : public testing::TestWithParam<routed> {};

TEST_P(routing, reply_and_end) {
  const routed& r = GetParam();
  // A new connection for each row, since many rows end with the server closing theirs.
  wire::client c(wire::server_port(hello));
  c.send(r.request);
  // The wanted reply also tells read_like what to read. It has to be taken off the connection
  // first, so that expect_end judges only what follows it.
  expect_bytes(read_like(c, r.reply), r.reply);
  expect_end(c, r.end);
}

// Shared by the GET, lower-case options and CONNECT rows on HTTP/1.1. HEAD has its own text
// without Content-Length, and the 1.0 rows have no Connection: close.
const std::string bad_star_11 =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <DATE>\r\nContent-Length: 0\r\n\r\n";
// Here Content-Length stands before Date, the reverse of the 400 above, so the two heads cannot be
// built from one template.
const std::string options_ok = "HTTP/1.1 200 OK\r\nContent-Length: 0\r\nDate: <DATE>\r\n\r\n";

// Must stay below the two strings above, which are copied into it during start-up in order of
// definition. The rows show that cleaning works on the decoded path: "/a%2Fb" becomes "/a/b",
// already clean, and is served, while "/a%2F%2Fb" becomes "/a//b" and is redirected to "/a/b". The
// OPTIONS * rows sit on both sides of a body limit: 4096 bytes leave the connection open, 4097
// bring Connection: close and a lingering end.
const std::vector<routed> routed_cases = {
    // Clean paths reach the handler.
    {"CleanPath", "GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n", served_11, end_kind::open},
    {"TrailingSlashIsClean", "GET /a/b/ HTTP/1.1\r\nHost: x\r\n\r\n", served_11, end_kind::open},
    {"EscapedSlashIsClean", "GET /a%2Fb HTTP/1.1\r\nHost: x\r\n\r\n", served_11, end_kind::open},
    {"OptionsOnPath", "OPTIONS /x HTTP/1.1\r\nHost: x\r\n\r\n", served_11, end_kind::open},
    {"SemicolonQuery", "GET /?a;b HTTP/1.1\r\nHost: x\r\n\r\n", served_11, end_kind::open},

    // The redirect to the canonical path.
    {"DotDot", "GET /a/../b HTTP/1.1\r\nHost: x\r\n\r\n",
     "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /b\r\n"
     "Date: <DATE>\r\nContent-Length: 37\r\n\r\n<a href=\"/b\">Moved Permanently</a>.\n\n",
     end_kind::open},
    {"DotDotHead", "HEAD /a/../b HTTP/1.1\r\nHost: x\r\n\r\n",
     "HTTP/1.1 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /b\r\n"
     "Date: <DATE>\r\n\r\n",
     end_kind::open},
    {"DoubleSlashPost", "POST /a//b HTTP/1.1\r\nHost: x\r\n\r\n",
     "HTTP/1.1 301 Moved Permanently\r\nLocation: /a/b\r\nDate: <DATE>\r\nContent-Length: 0\r\n\r\n",
     end_kind::open},
    {"DotWithQuery", "GET /a/./b?x=1 HTTP/1.1\r\nHost: x\r\n\r\n", redirect_get("/a/b?x=1", "/a/b?x=1"),
     end_kind::open},
    {"LoneQuestionMarkDropped", "GET /a/../b? HTTP/1.1\r\nHost: x\r\n\r\n", redirect_get("/b", "/b"),
     end_kind::open},
    {"AbsoluteFormNoPath", "GET http://h HTTP/1.1\r\nHost: h\r\n\r\n", redirect_get("/", "/"),
     end_kind::open},
    {"AbsoluteFormLosesHost", "GET http://h/a/../b?q HTTP/1.1\r\nHost: h\r\n\r\n",
     redirect_get("/b?q", "/b?q"), end_kind::open},
    {"EscapedDots", "GET /%2e%2e/x HTTP/1.1\r\nHost: x\r\n\r\n", redirect_get("/x", "/x"), end_kind::open},
    {"EscapedQuestionMark", "GET //x/../y%3Fz HTTP/1.1\r\nHost: x\r\n\r\n", redirect_get("/y%3Fz", "/y%3Fz"),
     end_kind::open},
    {"HighBytesInQuery", "GET /a/../b?q=\xc3\xa9 HTTP/1.1\r\nHost: x\r\n\r\n",
     redirect_get("/b?q=%c3%a9", "/b?q=\xc3\xa9"), end_kind::open},
    {"HighBytesInPathAndQuery", "GET /a/../\xc3\xa9?\xc3\xa9 HTTP/1.1\r\nHost: x\r\n\r\n",
     redirect_get("/%C3%A9?%c3%a9", "/%C3%A9?\xc3\xa9"), end_kind::open},
    {"HtmlEscapesInBody", "GET /a/../b?a=1&b=<x>'\" HTTP/1.1\r\nHost: x\r\n\r\n",
     redirect_get("/b?a=1&b=<x>'\"", "/b?a=1&amp;b=&lt;x&gt;&#39;&#34;"), end_kind::open},
    {"PathEncoding", "GET /a/../%22%25%20%23&=@ HTTP/1.1\r\nHost: x\r\n\r\n",
     redirect_get("/%22%25%20%23&=@", "/%22%25%20%23&amp;=@"), end_kind::open},
    {"EscapedSlashesRedirect", "GET /a%2F%2Fb HTTP/1.1\r\nHost: x\r\n\r\n", redirect_get("/a/b", "/a/b"),
     end_kind::open},
    {"SchemeWithoutAuthority", "GET mailto:x HTTP/1.1\r\nHost: x\r\n\r\n", redirect_get("/", "/"),
     end_kind::open},
    {"QueryOfQuestionMark", "GET /a/../b?? HTTP/1.1\r\nHost: x\r\n\r\n", redirect_get("/b??", "/b??"),
     end_kind::open},
    {"LastDotDotLosesSlash", "GET /a/b/.. HTTP/1.1\r\nHost: x\r\n\r\n", redirect_get("/a", "/a"),
     end_kind::open},
    {"TrailingSlashKept", "GET /a/./ HTTP/1.1\r\nHost: x\r\n\r\n", redirect_get("/a/", "/a/"),
     end_kind::open},
    {"SemicolonQueryRedirect", "GET /a/..?x;y HTTP/1.1\r\nHost: x\r\n\r\n", redirect_get("/?x;y", "/?x;y"),
     end_kind::open},
    {"RedirectOn10", "GET /a/../b HTTP/1.0\r\n\r\n",
     "HTTP/1.0 301 Moved Permanently\r\nContent-Type: text/html; charset=utf-8\r\nLocation: /b\r\n"
     "Date: <DATE>\r\nContent-Length: 37\r\n\r\n<a href=\"/b\">Moved Permanently</a>.\n\n",
     end_kind::closed_at_once},

    // The server's own reply to OPTIONS *: a handler field Content-Length: 0, before Date.
    {"OptionsStar", "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", options_ok, end_kind::open},
    {"OptionsStarBodyAtLimit",
     "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 4096\r\n\r\n" + std::string(4096, 'b'), options_ok,
     end_kind::open},
    {"OptionsStarChunkedBody",
     "OPTIONS * HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n", options_ok,
     end_kind::open},
    {"OptionsStarBodyOverLimit",
     "OPTIONS * HTTP/1.1\r\nHost: x\r\nContent-Length: 4097\r\n\r\n" + std::string(4097, 'b'),
     "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: <DATE>\r\n\r\n",
     end_kind::lingering},

    {"OptionsStarOn10", "OPTIONS * HTTP/1.0\r\n\r\n",
     "HTTP/1.0 200 OK\r\nContent-Length: 0\r\nDate: <DATE>\r\n\r\n", end_kind::closed_at_once},
    {"OptionsStarOn10KeepAlive", "OPTIONS * HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
     "HTTP/1.0 200 OK\r\nContent-Length: 0\r\nDate: <DATE>\r\nConnection: keep-alive\r\n\r\n",
     end_kind::open},

    // Any other "*" target: 400 from the router, with Connection: close from 1.1 on.
    {"LowerCaseOptionsStar", "options * HTTP/1.1\r\nHost: x\r\n\r\n", bad_star_11, end_kind::closed_at_once},
    {"GetStar11", "GET * HTTP/1.1\r\nHost: x\r\n\r\n", bad_star_11, end_kind::closed_at_once},
    {"HeadStar11", "HEAD * HTTP/1.1\r\nHost: x\r\n\r\n",
     "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nDate: <DATE>\r\n\r\n", end_kind::closed_at_once},
    {"GetStar10", "GET * HTTP/1.0\r\n\r\n",
     "HTTP/1.0 400 Bad Request\r\nDate: <DATE>\r\nContent-Length: 0\r\n\r\n", end_kind::closed_at_once},
    {"GetStar10KeepAlive", "GET * HTTP/1.0\r\nConnection: keep-alive\r\n\r\n",
     "HTTP/1.0 400 Bad Request\r\nDate: <DATE>\r\nContent-Length: 0\r\nConnection: keep-alive\r\n\r\n",
     end_kind::open},

    // CONNECT: the path is looked up as received.
    {"ConnectAuthority", "CONNECT host:443 HTTP/1.1\r\n\r\n",
     "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nX-Content-Type-Options: "
     "nosniff\r\n"
     "Date: <DATE>\r\nContent-Length: 19\r\n\r\n404 page not found\n",
     end_kind::open},
    {"ConnectStar", "CONNECT * HTTP/1.1\r\n\r\n", bad_star_11, end_kind::closed_at_once},
    {"ConnectPathNotCleaned", "CONNECT /a/../b HTTP/1.1\r\nHost: x\r\n\r\n", served_11, end_kind::open},
};

// Test output names the case, not the bytes of the parameter.
void PrintTo(const routed& c, std::ostream* os) { *os << c.name; }

// Names each test after its row, as in wire/routing.reply_and_end/DotDot, so that one row can be
// picked with a filter; without this the suffix would be a bare index that shifts when rows are
// inserted.
INSTANTIATE_TEST_SUITE_P(wire, routing, testing::ValuesIn(routed_cases),
                         [](const testing::TestParamInfo<routed>& i) { return std::string(i.param.name); });

// OPTIONS * reads its body before it writes, so a 100-continue expectation gets its interim reply.
TEST(options_star, continue_comes_before_the_reply) {
  wire::client c(wire::server_port(hello));
  // Only the head goes out; the five body bytes it announces are held back until the server asks
  // for them.
  c.send("OPTIONS * HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
  // The interim reply is exactly 25 bytes, a status line of 21 and two line ends, with no Date to
  // mask. A final reply sent too early would fail the comparison here.
  expect_bytes(c.read_exact(25), "HTTP/1.1 100 Continue\r\n\r\n");
  c.send("hello");
  // The expectation leaves no trace in the final reply: it is the same text as in the table's
  // OptionsStar row.
  expect_bytes(read_like(c, options_ok), options_ok);
  expect_end(c, end_kind::open);  // the body was read to its end
}

}  // namespace
