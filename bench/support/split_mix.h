// A small fast deterministic generator for benchmark data: the same data set on every run.
//
// Thread safety: none; one generator per thread.
#pragma once

#include <cstdint>

struct SplitMix {
  std::uint64_t state;
  std::uint64_t next() {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  float uniform() { return float(next() >> 40) * 0x1p-24f * 2.0f - 1.0f; }  // [-1, 1)
};
