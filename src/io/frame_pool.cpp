// Size-class free lists. Each thread keeps at most `max_free_per_class` spare blocks per class, so a
// burst of connections does not pin its peak memory for the life of the process.
#include "io/frame_pool.hpp"

#include <cstdlib>
#include <new>

namespace io {
namespace {

constexpr std::size_t granule = 16;
constexpr std::size_t max_pooled = 16384;
constexpr std::size_t class_count = max_pooled / granule;
constexpr std::size_t max_free_per_class = 1024;

struct free_block {
  free_block* next;
};

struct free_lists {
  free_block* head[class_count] = {};
  std::size_t count[class_count] = {};

  void release() noexcept {
    for (std::size_t c = 0; c < class_count; ++c) {
      while (free_block* b = head[c]) {
        head[c] = b->next;
        std::free(b);
      }
      count[c] = 0;
    }
  }
  ~free_lists() { release(); }
};

thread_local free_lists lists;

std::size_t class_of(std::size_t size) { return (size + granule - 1) / granule - 1; }

}  // namespace

void* pool_allocate(std::size_t size) {
  if (size == 0) size = 1;
  if (size > max_pooled) {
    if (void* p = std::malloc(size)) return p;
    throw std::bad_alloc();
  }
  std::size_t c = class_of(size);
  if (free_block* b = lists.head[c]) {
    lists.head[c] = b->next;
    --lists.count[c];
    return b;
  }
  if (void* p = std::malloc((c + 1) * granule)) return p;
  throw std::bad_alloc();
}

void pool_release_spares() noexcept { lists.release(); }

void pool_free(void* block, std::size_t size) noexcept {
  if (block == nullptr) return;
  if (size == 0) size = 1;
  if (size > max_pooled) {
    std::free(block);
    return;
  }
  std::size_t c = class_of(size);
  if (lists.count[c] >= max_free_per_class) {
    std::free(block);
    return;
  }
  auto* b = static_cast<free_block*>(block);
  b->next = lists.head[c];
  lists.head[c] = b;
  ++lists.count[c];
}

}  // namespace io
