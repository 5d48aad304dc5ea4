// Fuzz target for answers given again to repeated heads, on the epoll engine: the driver
// (repeated_head_driver.hpp) serves one byte stream on a connection that parses every head and on one
// that may repeat the last answer, and checks that both send the same bytes.
#include <cstddef>
#include <cstdint>

#include "repeated_head_driver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz_repeated_heads(data, size, io::engine::epoll);
}
