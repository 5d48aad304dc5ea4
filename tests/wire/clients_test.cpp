// Real HTTP clients against the in-process server: curl and Python's http.client must read our
// replies (default body, chunked random body, HEAD, POST) and reuse one connection when allowed.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "wire.hpp"

namespace {

bool have(const char* tool) {
  std::string cmd = std::string("command -v ") + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

// Runs `cmd` through the shell and returns its standard output, bytes as they came.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) {
    ADD_FAILURE() << "popen failed: " << cmd;
    return out;
  }
  char buf[65536];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  EXPECT_EQ(rc, 0) << cmd;
  return out;
}

std::string url(std::uint16_t port, const char* path = "/") {
  return "http://127.0.0.1:" + std::to_string(port) + path;
}

// A proxy in the environment must not stand between curl and the server.
std::string curl(const std::string& args) { return run("curl -s --noproxy '*' " + args); }

// The bytes as lower-case hexadecimal pairs, as python prints bytes.hex().
std::string hex_dump(const std::string& bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

const std::string hello_head_11 =
    "HTTP/1.1 200 OK\r\nDate: <DATE>\r\nContent-Length: 12\r\nContent-Type: text/plain; "
    "charset=utf-8\r\n\r\n";

class curl_client : public testing::Test {
 protected:
  void SetUp() override {
    if (!have("curl")) GTEST_SKIP() << "curl is not installed";
  }
};

TEST_F(curl_client, default_body_with_head_fields) {
  std::uint16_t port = wire::server_port("Hello,World!");
  EXPECT_EQ(wire::mask_date(curl("--http1.1 -D - " + url(port))), hello_head_11 + "Hello,World!");
  EXPECT_EQ(wire::mask_date(curl("--http1.0 -D - " + url(port, "/some/path?q=1"))),
            "HTTP/1.0 200 OK\r\nDate: <DATE>\r\nContent-Length: 12\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\nHello,World!");
}

TEST_F(curl_client, head_and_post) {
  std::uint16_t port = wire::server_port("Hello,World!");
  EXPECT_EQ(wire::mask_date(curl("--http1.1 -I " + url(port))), hello_head_11);
  EXPECT_EQ(curl("--http1.1 --data abc " + url(port)), "Hello,World!");
}

TEST_F(curl_client, chunked_random_body_decodes_to_the_same_bytes) {
  const std::string body = wire::random_bytes(3000);
  std::uint16_t port = wire::server_port(body);
  std::string got = curl("--http1.1 " + url(port));
  EXPECT_TRUE(got == body) << "got " << got.size() << " bytes";
  // HTTP/1.0 gets the same bytes, ended by the close instead of chunks.
  got = curl("--http1.0 " + url(port));
  EXPECT_TRUE(got == body) << "got " << got.size() << " bytes";
}

// Several URLs on one command line: curl reuses the kept-alive connection, so only the first
// transfer connects.
TEST_F(curl_client, reuses_one_connection) {
  std::uint16_t port = wire::server_port("Hello,World!");
  EXPECT_EQ(
      curl("--http1.1 -w ' %{num_connects}\\n' " + url(port) + " " + url(port, "/a") + " " + url(port, "/b")),
      "Hello,World! 1\nHello,World! 0\nHello,World! 0\n");
}

class python_client : public testing::Test {
 protected:
  void SetUp() override {
    if (!have("python3")) GTEST_SKIP() << "python3 is not installed";
  }
  // Runs a Python script (fed on standard input) with the port as its one argument.
  static std::string python(const std::string& script, std::uint16_t port) {
    return run("python3 - " + std::to_string(port) + " <<'EOF'\n" + script + "\nEOF\n");
  }
};

// One HTTPConnection, several requests: each is answered, and the local port of the socket shows
// that the connection was never replaced.
TEST_F(python_client, keep_alive_reuse_of_one_connection) {
  const std::string script = R"(
import http.client, sys
c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]))
first = None
for method, path, body in [('GET', '/', None), ('HEAD', '/', None), ('POST', '/x', b'abc'), ('GET', '/y', None)]:
    c.request(method, path, body=body)
    r = c.getresponse()
    data = r.read()
    here = c.sock.getsockname() if c.sock else None
    if first is None:
        first = here
    print(method, r.status, r.reason, r.version, r.getheader('Content-Length'), r.getheader('Content-Type'),
          r.getheader('Connection'), repr(data), 'same' if here == first else 'new')
c.close()
)";
  EXPECT_EQ(python(script, wire::server_port("Hello,World!")),
            "GET 200 OK 11 12 text/plain; charset=utf-8 None b'Hello,World!' same\n"
            "HEAD 200 OK 11 12 text/plain; charset=utf-8 None b'' same\n"
            "POST 200 OK 11 12 text/plain; charset=utf-8 None b'Hello,World!' same\n"
            "GET 200 OK 11 12 text/plain; charset=utf-8 None b'Hello,World!' same\n");
}

TEST_F(python_client, chunked_random_body_and_head) {
  const std::string body = wire::random_bytes(3000);
  const std::string script = R"(
import http.client, sys
c = http.client.HTTPConnection('127.0.0.1', int(sys.argv[1]))
c.request('GET', '/')
r = c.getresponse()
print(r.status, r.getheader('Transfer-Encoding'), r.getheader('Content-Length'), r.getheader('Content-Type'))
print(r.read().hex())
c.request('HEAD', '/')
r = c.getresponse()
print(r.status, r.getheader('Transfer-Encoding'), r.getheader('Content-Length'), repr(r.read()))
)";
  EXPECT_EQ(python(script, wire::server_port(body)),
            "200 chunked None application/octet-stream\n" + hex_dump(body) + "\n200 None None b''\n");
}

}  // namespace
