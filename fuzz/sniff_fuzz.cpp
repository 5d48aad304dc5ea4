// Fuzz target for detect_content_type: no read past the input, every result is one of the listed
// texts, and no byte after the 512th changes the result.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string_view>

#include "http/sniff.hpp"

namespace {

// Copies into a heap block of exactly `size` bytes, so AddressSanitizer flags any read past the end.
std::unique_ptr<char[]> exact_copy(const std::uint8_t* data, std::size_t size) {
  auto copy = std::make_unique<char[]>(size);
  if (size != 0) std::memcpy(copy.get(), data, size);
  return copy;
}

bool is_listed(std::string_view result) {
  const auto types = http::all_content_types();
  return std::any_of(types.begin(), types.end(), [&](std::string_view t) {
    return t.data() == result.data() && t.size() == result.size();
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto whole = exact_copy(data, size);
  const std::string_view result = http::detect_content_type(std::string_view(whole.get(), size));
  if (result.empty() || !is_listed(result)) std::abort();

  const std::size_t cut_size = std::min(size, http::sniff_length);
  const auto cut = exact_copy(data, cut_size);
  if (http::detect_content_type(std::string_view(cut.get(), cut_size)) != result) std::abort();
  return 0;
}
