// connection_task: one coroutine per accepted connection. It reads one request head after another,
// answers each through a response_writer, and ends the connection as the protocol asks.
#pragma once

#include "io/event_loop.hpp"
#include "io/task.hpp"
#include "server/loop_context.hpp"
#include "server/router.hpp"

namespace http {

// Takes ownership of the connected, non-blocking socket `fd` and serves it on `loop`, with the
// loop's `context`, until the connection ends. Runs on the loop's thread; returns at its first
// suspension.
io::detached connection_task(io::event_loop& loop, loop_context& context, int fd, const router& routes);

}  // namespace http
