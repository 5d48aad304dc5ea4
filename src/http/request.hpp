// The request record: what the head parser makes of one request head, read by the checks, the
// routing rules and the response writer. It carries only what those readers use; the parser has
// already validated every other field line and let it go.
#pragma once

#include <cstdint>
#include <string_view>

#include "http/target.hpp"

namespace http {

// Why reading a request head failed. Each kind has its own reply (or none, for peer_gone).
enum class failure_kind : std::uint8_t {
  none,
  peer_gone,                    // end of stream before any byte of the request line, or a read error
  head_too_large,               // the head's read budget was used up: 431
  unsupported_transfer_coding,  // a Transfer-Encoding other than one "chunked" on 1.1 and up: 501
  status_error,                 // a failed check with a status and a reason (400 or 505)
  malformed,                    // every other failed check, or end of stream inside the head: plain 400
  expectation_failed,           // a first Expect value other than 100-continue: 417 response
};

// The reasons that go with status_error; the reply text is "<code> <status text>: <reason>".
enum class status_reason : std::uint8_t {
  none,
  unsupported_version,   // 505 "unsupported protocol version"
  missing_host,          // 400 "missing required Host header"
  malformed_host,        // 400 "malformed Host header"
  invalid_header_name,   // 400 "invalid header name"
  invalid_header_value,  // 400 "invalid header value"
};

enum class body_framing : std::uint8_t {
  none,            // no body (declared length 0)
  content_length,  // `content_length` bytes follow the head
  chunked,         // chunked transfer coding; length not declared
  undeclared,      // the HTTP/2 connection preface: length not declared, nothing is read
};

struct request {
  std::string_view method;  // letter case as sent
  std::string_view target;  // exactly as sent
  std::string_view proto;   // the protocol text, e.g. "HTTP/1.1"
  int major = 0;
  int minor = 0;
  parsed_target url;

  // From the target's authority, else the first Host value (its first head_parser::host_keep
  // bytes: a longer value names no host, and nothing answers by host).
  std::string_view host;

  body_framing framing = body_framing::none;
  std::int64_t content_length = 0;  // the declared length when framing is content_length

  // Connection field values. The element tests run over all of them (comma-separated elements,
  // trimmed of spaces and tabs, ASCII case-insensitive, non-ASCII never matches); the boundary
  // tests over the first one only (the token with a space, comma, tab or the value's end on both
  // sides, ASCII case-insensitive).
  bool connection_has_close = false;
  bool connection_has_keep_alive = false;
  bool connection_first_close = false;
  bool connection_first_keep_alive = false;

  // The first Expect value holds "100-continue" by the boundary test. A head whose first Expect
  // value is neither empty nor such fails with expectation_failed.
  bool expect_continue = false;

  bool wants_close = false;  // the request asks to close the connection after the response
  // Framing that another reader of the same bytes could take differently: Transfer-Encoding
  // together with Content-Length, Transfer-Encoding on HTTP/1.0 (where it is ignored), or a HEAD
  // that names chunked coding (it has no body, yet a body may follow). The request is served, but
  // nothing after it on this connection is: it must not be able to smuggle a request past a front
  // end. Such a request asks to close, and never gets keep-alive.
  bool framing_ambiguous = false;
  bool is_preface = false;  // "PRI * HTTP/2.0" with no header field at all

  bool at_least_1_1() const { return major > 1 || (major == 1 && minor >= 1); }
  bool is_1_0() const { return major == 1 && minor == 0; }
  // The request announces a body: a positive Content-Length, chunked coding, or the preface's
  // undeclared length. A Content-Length of 0 announces none.
  bool declares_body() const {
    return framing == body_framing::chunked || framing == body_framing::undeclared ||
           (framing == body_framing::content_length && content_length > 0);
  }
};

}  // namespace http
