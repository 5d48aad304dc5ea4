// Fuzz target for answers given again to repeated heads, on the io_uring engine: the driver and checks
// of the epoll target (repeated_head_driver.hpp). Where no ring can be had it says so on standard
// error once and runs on epoll.
#include <cstddef>
#include <cstdint>

#include "repeated_head_driver.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return fuzz_repeated_heads(data, size, io::engine::io_uring);
}
