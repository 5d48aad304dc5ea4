// The coroutine frame pool: every task's and detached coroutine's frame comes from free lists of
// blocks kept per thread, in size classes of 16 bytes (the allocator's own alignment, so that a
// block is no larger than malloc would make it: an idle connection is mostly its frame). A frame is
// made and freed on the same thread (a connection never leaves its loop), so the lists need no lock.
#pragma once

#include <cstddef>

namespace io {

// Returns a block of at least `size` bytes, aligned for any object type.
void* pool_allocate(std::size_t size);

// Gives back a block from pool_allocate with the same `size`, on the thread that allocated it.
void pool_free(void* block, std::size_t size) noexcept;

// Frees this thread's spare blocks.
void pool_release_spares() noexcept;

// Mix-in for coroutine promises: frames come from the pools.
struct pooled_frame {
  static void* operator new(std::size_t size) { return pool_allocate(size); }
  static void operator delete(void* p, std::size_t size) noexcept { pool_free(p, size); }
};

}  // namespace io
