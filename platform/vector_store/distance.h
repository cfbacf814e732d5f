// Squared-L2 distance kernels. The widest instruction set the CPU offers is chosen at run
// time (AVX-512F, AVX2+FMA, or the SSE2 every x86-64 has), so one binary runs anywhere.
#pragma once

#include <cstddef>
#include <vector>

namespace platform::vectors {

// out[i] = squared L2 distance between `query` and row i of the n contiguous rows of width dim.
void squared_l2_rows(const float* query, const float* rows, std::size_t n, std::size_t dim,
                     float* out);

// Name of the kernel in use: "avx512f", "avx2+fma", "sse2" or "scalar".
const char* distance_kernel_name();

using RowsKernel = void (*)(const float* query, const float* rows, std::size_t n, std::size_t dim,
                            float* out);

struct DistanceKernel {
  const char* name;
  RowsKernel rows;
};

// Every kernel this CPU can run, widest first (the first is the one in use).
std::vector<DistanceKernel> supported_distance_kernels();

// Reference implementation (plain loop, double accumulation) for tests and checks.
double squared_l2_reference(const float* a, const float* b, std::size_t dim);

}  // namespace platform::vectors
