// The fixed replies to requests that fail their checks: whole responses, each a constant, chosen by failure
// kind and reason.
#include "http/replies.hpp"

namespace http {
namespace {

// Ends the status line and the header block, so the literal placed after it becomes the body.
#define HTTP_REPLY_TAIL "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n"
// Adjacent literals are joined at compile time, so `status` must be a string literal; it is used
// twice, and "400 Bad Request" becomes both the status line's text and the body.
#define HTTP_STATUS_REPLY(status) "HTTP/1.1 " status HTTP_REPLY_TAIL status

constexpr std::string_view too_large = HTTP_STATUS_REPLY("431 Request Header Fields Too Large");
constexpr std::string_view bad_request = HTTP_STATUS_REPLY("400 Bad Request");
// Spelled out because its body differs from its status line.
constexpr std::string_view not_implemented =
    "HTTP/1.1 501 Not Implemented" HTTP_REPLY_TAIL "Unsupported transfer encoding";
constexpr std::string_view missing_host = HTTP_STATUS_REPLY("400 Bad Request: missing required Host header");
constexpr std::string_view malformed_host = HTTP_STATUS_REPLY("400 Bad Request: malformed Host header");
constexpr std::string_view bad_name = HTTP_STATUS_REPLY("400 Bad Request: invalid header name");
constexpr std::string_view bad_value = HTTP_STATUS_REPLY("400 Bad Request: invalid header value");
constexpr std::string_view bad_version =
    HTTP_STATUS_REPLY("505 HTTP Version Not Supported: unsupported protocol version");

#undef HTTP_STATUS_REPLY
#undef HTTP_REPLY_TAIL

}  // namespace

// The views point at constants with static storage, so a result stays valid however long it waits
// to be sent.
std::string_view fixed_reply(failure_kind kind, status_reason reason) {
  switch (kind) {
    case failure_kind::head_too_large:
      return too_large;
    case failure_kind::unsupported_transfer_coding:
      return not_implemented;
    case failure_kind::malformed:
      return bad_request;
    // Only this kind reads `reason`; the others ignore it.
    case failure_kind::status_error:
      switch (reason) {
        case status_reason::unsupported_version:
          return bad_version;
        case status_reason::missing_host:
          return missing_host;
        case status_reason::malformed_host:
          return malformed_host;
        case status_reason::invalid_header_name:
          return bad_name;
        case status_reason::invalid_header_value:
          return bad_value;
        case status_reason::none:
          return bad_request;
      }
      // Reached only by a value outside the enumerators; without this return it would fall through
      // to the empty reply below.
      return bad_request;
    case failure_kind::none:
    case failure_kind::peer_gone:
    case failure_kind::expectation_failed:
      return {};
  }
  return {};
}

}  // namespace http
