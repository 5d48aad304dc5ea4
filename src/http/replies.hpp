// The fixed replies to request heads that cannot be served. They are queued behind the responses to
// any pipelined requests before them and leave with the connection's last write; they always say
// HTTP/1.1, carry no Date and no Content-Length, and the connection ends after them.
#pragma once

#include <string_view>

#include "http/request.hpp"

namespace http {

// The reply bytes for a failure of request intake; empty for peer_gone and expectation_failed
// (which get no fixed reply).
std::string_view fixed_reply(failure_kind kind, status_reason reason);

}  // namespace http
