// Fuzz target for detect_content_type: no read past the input, every result is a non-empty view of
// the program's own storage (never of the input), the same view for the same type, and no byte after
// the 512th changes the result.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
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

bool points_into(std::string_view view, const char* block, std::size_t size) {
  const std::less_equal<const char*> at_or_before;
  return at_or_before(block, view.data()) && at_or_before(view.data(), block + size);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto whole = exact_copy(data, size);
  const std::string_view result = http::detect_content_type(std::string_view(whole.get(), size));
  if (result.empty() || points_into(result, whole.get(), size)) std::abort();

  const std::size_t cut_size = std::min(size, http::sniff_length);
  const auto cut = exact_copy(data, cut_size);
  const std::string_view again = http::detect_content_type(std::string_view(cut.get(), cut_size));
  if (again != result || again.data() != result.data()) std::abort();
  return 0;
}
