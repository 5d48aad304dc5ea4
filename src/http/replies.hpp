// The fixed replies to request heads that cannot be served. They go straight to the socket in one
// write, always say HTTP/1.1, carry no Date and no Content-Length, and the connection ends after them.
#pragma once

#include <string_view>

#include "http/request.hpp"

namespace http {

// The reply bytes for a failure of request intake; empty for peer_gone and expectation_failed
// (which get no fixed reply).
std::string_view fixed_reply(failure_kind kind, status_reason reason);

}  // namespace http
