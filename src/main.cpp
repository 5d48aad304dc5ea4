// hellod: answers every HTTP/1.x request on port 447 with one fixed body, "Hello,World!" or, with a
// length argument, that many random bytes drawn once at start-up.
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "io/body_pipes.hpp"
#include "io/file_block.hpp"
#include "io/socket.hpp"
#include "log/logger.hpp"
#include "payload/body_length.hpp"
#include "payload/random_fill.hpp"
#include "process/setup.hpp"
#include "server/fixed_body.hpp"
#include "server/response_writer.hpp"
#include "server/router.hpp"
#include "server/server.hpp"

namespace {

// The response body: set once before the server starts, read-only afterwards, never freed.
http::fixed_body http_body;

void handler(http::response_writer& w, const http::request&) { (void)w.write_body(http_body); }

[[noreturn]] void startup_failure(std::string_view text) {
  std::string line = "hellod: ";
  line.append(text);
  logger::log_line_now(line);
  std::exit(1);
}

void make_random_body(std::string_view argument) {
  const std::int64_t length = payload::parse_body_length(argument);
  if (length < 0) startup_failure("the body length must not be negative: " + std::string(argument));
  auto size = static_cast<std::uint64_t>(length);
  // Refused before anything is allocated or filled: a typo of a few extra zeros would otherwise fill
  // memory until the out-of-memory killer ends the process.
  if (std::uint64_t limit = payload::allocatable_bytes(); size > limit)
    startup_failure("cannot allocate a body of " + std::to_string(size) + " bytes: the machine has " +
                    std::to_string(limit) + " bytes of memory and swap");
  // Zero-filled memory that is also an in-memory file, so large responses go out with sendfile; a
  // length the system cannot map ends start-up here.
  const std::string cannot_allocate = "cannot allocate a body of " + std::to_string(size) + " bytes: ";
  if (size > SIZE_MAX / 2) startup_failure(cannot_allocate + io::error_text(ENOMEM));
  io::file_block block;
  if (io::status s = io::make_file_block(static_cast<std::size_t>(size), block); !s.ok())
    startup_failure(cannot_allocate + io::error_text(s.code()));
  if (io::status s = payload::fill_random({reinterpret_cast<std::byte*>(block.data), block.size}); !s.ok())
    startup_failure("cannot fill the body with random bytes: " + s.text());
  io::seal(block);
  // Where the system gives pipes that hold it, responses duplicate the body's pages from them; else
  // they go with sendfile alone, the same bytes.
  http_body = http::describe_fixed_body({block.data, block.size}, block.fd, io::make_block_pipes(block));
  logger::print_line("Body set to " + std::to_string(size) + " bytes of random stuff");
}

}  // namespace

int main(int argc, char** argv) {
  process::end_on_signals_when_pid1();
  process::raise_open_file_limit();
  process::raise_locked_memory_limit();
  if (argc >= 2)
    make_random_body(argv[1]);
  else
    http_body = http::describe_fixed_body("Hello,World!");

  http::router routes;
  routes.handle("/", handler, http::answers::same_for_same_request);
  logger::print_line("Server started!");

  http::http_server server(routes);
  const io::status failure = server.run(":447");
  // Written before the exit, after every line still queued for standard error.
  logger::log_line_now("Failed to start server: " + failure.text());
  return 1;
}
