// Handing free heap pages back to the system, where the C library's allocator is the one in use.
#include "io/crowd_gauge.hpp"

#include <malloc.h>

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define HELLOD_SANITIZER_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define HELLOD_SANITIZER_ALLOCATOR 1
#endif
#endif

namespace io {

void return_free_memory() noexcept {
#ifndef HELLOD_SANITIZER_ALLOCATOR
  ::malloc_trim(0);
#endif
}

}  // namespace io
