// The worked response examples over a real socket.
#include <gtest/gtest.h>

#include "wire.hpp"

namespace {

TEST(WireSmoke, DefaultBodyKeepAlive) {
  wire::client c(wire::server_port("Hello,World!"));
  c.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n");
  // The whole response is compared as one string, so header order and spacing count too; only the
  // date is masked, and 12 is the byte length of Hello,World!.
  EXPECT_EQ(wire::mask_date(c.read_response()),
            "HTTP/1.1 200 OK\r\nDate: <DATE>\r\nContent-Length: 12\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\nHello,World!");
  EXPECT_EQ(wire::observe_end(c, nullptr, std::chrono::milliseconds(300)), wire::end_kind::open);
}

TEST(WireSmoke, Http10ClosesAtOnce) {
  wire::client c(wire::server_port("Hello,World!"));
  // HTTP/1.0 needs no Host header and, without a keep-alive request, does not persist.
  c.send("GET / HTTP/1.0\r\n\r\n");
  EXPECT_EQ(wire::mask_date(c.read_response()),
            "HTTP/1.0 200 OK\r\nDate: <DATE>\r\nContent-Length: 12\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n\r\nHello,World!");
  EXPECT_EQ(wire::observe_end(c), wire::end_kind::closed_at_once);
}

TEST(WireSmoke, BigUnreadBodyLingers) {
  wire::client c(wire::server_port("Hello,World!"));
  // Announces 1000000 body bytes but sends none, so the response must arrive without the body.
  c.send("POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 1000000\r\n\r\n");
  // Unlike the keep-alive case, the same HTTP/1.1 version must now announce Connection: close.
  EXPECT_EQ(wire::mask_date(c.read_response()),
            "HTTP/1.1 200 OK\r\nDate: <DATE>\r\nContent-Length: 12\r\n"
            "Content-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\nHello,World!");
  EXPECT_EQ(wire::observe_end(c), wire::end_kind::lingering);
}

}  // namespace
