// Fuzz target for the whole connection on the epoll engine: the driver (connection_driver.hpp) feeds a
// fuzzed byte stream to the real connection task and checks every response that comes back.
#include <cstddef>
#include <cstdint>

#include "connection_driver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz_one_connection(data, size, io::engine::epoll);
}
