// Fuzz target for the whole connection on the io_uring engine: the driver and response checks of the
// epoll target (connection_driver.hpp), with receives into provided buffers, sends held by the ring,
// and closes that wait for the ring to let go. Where no ring can be had it says so on standard error
// once and runs on epoll, so its corpus replay still checks the responses.
#include <cstddef>
#include <cstdint>

#include "connection_driver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz_one_connection(data, size, io::engine::io_uring);
}
