// A small deterministic generator for the fuzz targets' cut points, so a failure replays from its
// input alone.
#pragma once

#include <cstdint>

struct dice {
  std::uint32_t state;
  std::uint32_t next() {
    state ^= state << 13;
    state ^= state >> 17;
    state ^= state << 5;
    return state;
  }
};
