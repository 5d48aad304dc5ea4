// The heads a proxy forwards, for the micro-benchmarks that read them: each different from the one
// before (its query, the client's address, the request id), about 190 bytes, or a long head with a
// cookie.
#pragma once

#include <cstddef>
#include <cstdio>
#include <string>

namespace bench {

// The n-th head a proxy forwards on one connection: the query, the client's address and the
// request id differ from head to head. `cookie` bytes of Cookie make it a long head.
inline std::string forwarded_head(int n, std::size_t cookie) {
  char line[256];
  std::snprintf(line, sizeof line,
                "GET /?id=%d HTTP/1.1\r\n"
                "Host: 127.0.0.1:447\r\n"
                "User-Agent: Mozilla/5.0 (X11; Linux x86_64) loadgen/4.1\r\n"
                "Accept: */*\r\n"
                "X-Forwarded-For: 198.51.100.%d\r\n"
                "X-Request-Id: 6f1c3a7e-%04x-4b2d-9e8f-%012x\r\n",
                100000 + n, n % 250 + 1, n, 0x1f2e3d4c + n * 7919);
  std::string head = line;
  if (cookie > 0) {
    std::string value;
    for (int i = 0; value.size() < cookie; ++i)
      value += "c" + std::to_string(i) + "=" + std::string(24, 'a' + i % 26) + "; ";
    value.resize(cookie);
    value.back() = 'z';  // no blank at the end, which the value would lose
    head += "Cookie: " + value + "\r\n";
  }
  return head + "\r\n";
}

}  // namespace bench
