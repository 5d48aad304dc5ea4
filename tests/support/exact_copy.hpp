// Bytes for a parser test in a heap block of exactly their size, so that AddressSanitizer reports
// any read past their end.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

class exact_copy {
 public:
  explicit exact_copy(std::string_view s) : bytes_(new char[s.size() ? s.size() : 1]), size_(s.size()) {
    s.copy(bytes_.get(), s.size());
  }
  char* data() { return bytes_.get(); }  // a test may change the bytes in place
  const char* data() const { return bytes_.get(); }
  std::size_t size() const { return size_; }
  std::string_view view() const { return {bytes_.get(), size_}; }

 private:
  std::unique_ptr<char[]> bytes_;
  std::size_t size_;
};
