#include "vector_store/distance.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace platform::vectors {
namespace {

[[maybe_unused]] float scalar_tail(const float* a, const float* b, std::size_t from,
                                   std::size_t dim) {
  float sum = 0.0f;
  for (std::size_t j = from; j < dim; ++j) {
    const float d = a[j] - b[j];
    sum += d * d;
  }
  return sum;
}

[[maybe_unused]] void rows_scalar(const float* query, const float* rows, std::size_t n,
                                  std::size_t dim, float* out) {
  for (std::size_t i = 0; i < n; ++i) out[i] = scalar_tail(query, rows + i * dim, 0, dim);
}

#if defined(__x86_64__)

void rows_sse2(const float* query, const float* rows, std::size_t n, std::size_t dim, float* out) {
  const std::size_t body = dim & ~std::size_t{15};
  for (std::size_t i = 0; i < n; ++i) {
    const float* row = rows + i * dim;
    __m128 acc0 = _mm_setzero_ps(), acc1 = _mm_setzero_ps();
    __m128 acc2 = _mm_setzero_ps(), acc3 = _mm_setzero_ps();
    for (std::size_t j = 0; j < body; j += 16) {
      const __m128 d0 = _mm_sub_ps(_mm_loadu_ps(query + j), _mm_loadu_ps(row + j));
      const __m128 d1 = _mm_sub_ps(_mm_loadu_ps(query + j + 4), _mm_loadu_ps(row + j + 4));
      const __m128 d2 = _mm_sub_ps(_mm_loadu_ps(query + j + 8), _mm_loadu_ps(row + j + 8));
      const __m128 d3 = _mm_sub_ps(_mm_loadu_ps(query + j + 12), _mm_loadu_ps(row + j + 12));
      acc0 = _mm_add_ps(acc0, _mm_mul_ps(d0, d0));
      acc1 = _mm_add_ps(acc1, _mm_mul_ps(d1, d1));
      acc2 = _mm_add_ps(acc2, _mm_mul_ps(d2, d2));
      acc3 = _mm_add_ps(acc3, _mm_mul_ps(d3, d3));
    }
    const __m128 acc = _mm_add_ps(_mm_add_ps(acc0, acc1), _mm_add_ps(acc2, acc3));
    alignas(16) float lanes[4];
    _mm_store_ps(lanes, acc);
    out[i] = (lanes[0] + lanes[1]) + (lanes[2] + lanes[3]) + scalar_tail(query, row, body, dim);
  }
}

__attribute__((target("avx2,fma"))) void rows_avx2(const float* query, const float* rows,
                                                   std::size_t n, std::size_t dim, float* out) {
  const std::size_t body = dim & ~std::size_t{31};
  for (std::size_t i = 0; i < n; ++i) {
    const float* row = rows + i * dim;
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    __m256 acc2 = _mm256_setzero_ps(), acc3 = _mm256_setzero_ps();
    for (std::size_t j = 0; j < body; j += 32) {
      const __m256 d0 = _mm256_sub_ps(_mm256_loadu_ps(query + j), _mm256_loadu_ps(row + j));
      const __m256 d1 = _mm256_sub_ps(_mm256_loadu_ps(query + j + 8), _mm256_loadu_ps(row + j + 8));
      const __m256 d2 =
          _mm256_sub_ps(_mm256_loadu_ps(query + j + 16), _mm256_loadu_ps(row + j + 16));
      const __m256 d3 =
          _mm256_sub_ps(_mm256_loadu_ps(query + j + 24), _mm256_loadu_ps(row + j + 24));
      acc0 = _mm256_fmadd_ps(d0, d0, acc0);
      acc1 = _mm256_fmadd_ps(d1, d1, acc1);
      acc2 = _mm256_fmadd_ps(d2, d2, acc2);
      acc3 = _mm256_fmadd_ps(d3, d3, acc3);
    }
    const __m256 acc = _mm256_add_ps(_mm256_add_ps(acc0, acc1), _mm256_add_ps(acc2, acc3));
    __m128 sum = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
    sum = _mm_add_ps(sum, _mm_movehl_ps(sum, sum));
    sum = _mm_add_ss(sum, _mm_shuffle_ps(sum, sum, 1));
    out[i] = _mm_cvtss_f32(sum) + scalar_tail(query, row, body, dim);
  }
}

__attribute__((target("avx512f"))) void rows_avx512(const float* query, const float* rows,
                                                    std::size_t n, std::size_t dim, float* out) {
  const std::size_t body = dim & ~std::size_t{63};
  for (std::size_t i = 0; i < n; ++i) {
    const float* row = rows + i * dim;
    __m512 acc0 = _mm512_setzero_ps(), acc1 = _mm512_setzero_ps();
    __m512 acc2 = _mm512_setzero_ps(), acc3 = _mm512_setzero_ps();
    for (std::size_t j = 0; j < body; j += 64) {
      const __m512 d0 = _mm512_sub_ps(_mm512_loadu_ps(query + j), _mm512_loadu_ps(row + j));
      const __m512 d1 =
          _mm512_sub_ps(_mm512_loadu_ps(query + j + 16), _mm512_loadu_ps(row + j + 16));
      const __m512 d2 =
          _mm512_sub_ps(_mm512_loadu_ps(query + j + 32), _mm512_loadu_ps(row + j + 32));
      const __m512 d3 =
          _mm512_sub_ps(_mm512_loadu_ps(query + j + 48), _mm512_loadu_ps(row + j + 48));
      acc0 = _mm512_fmadd_ps(d0, d0, acc0);
      acc1 = _mm512_fmadd_ps(d1, d1, acc1);
      acc2 = _mm512_fmadd_ps(d2, d2, acc2);
      acc3 = _mm512_fmadd_ps(d3, d3, acc3);
    }
    const __m512 acc = _mm512_add_ps(_mm512_add_ps(acc0, acc1), _mm512_add_ps(acc2, acc3));
    // The zero-masked extracts keep GCC 12 from warning about its own undefined-vector helper.
    const __m512d wide = _mm512_castps_pd(acc);
    const __m256 half =
        _mm256_add_ps(_mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xFF, wide, 0)),
                      _mm256_castpd_ps(_mm512_maskz_extractf64x4_pd(0xFF, wide, 1)));
    __m128 sum = _mm_add_ps(_mm256_castps256_ps128(half), _mm256_extractf128_ps(half, 1));
    sum = _mm_add_ps(sum, _mm_movehl_ps(sum, sum));
    sum = _mm_add_ss(sum, _mm_shuffle_ps(sum, sum, 1));
    out[i] = _mm_cvtss_f32(sum) + scalar_tail(query, row, body, dim);
  }
}

}  // namespace

std::vector<DistanceKernel> supported_distance_kernels() {
  __builtin_cpu_init();
  std::vector<DistanceKernel> kernels;
  if (__builtin_cpu_supports("avx512f")) kernels.push_back({"avx512f", rows_avx512});
  if (__builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma")) {
    kernels.push_back({"avx2+fma", rows_avx2});
  }
  kernels.push_back({"sse2", rows_sse2});
  kernels.push_back({"scalar", rows_scalar});
  return kernels;
}

#else

}  // namespace

std::vector<DistanceKernel> supported_distance_kernels() {
  return {{"scalar", rows_scalar}};
}

#endif

namespace {

const DistanceKernel& chosen() {
  static const DistanceKernel kernel = supported_distance_kernels().front();
  return kernel;
}

}  // namespace

void squared_l2_rows(const float* query, const float* rows, std::size_t n, std::size_t dim,
                     float* out) {
  chosen().rows(query, rows, n, dim, out);
}

const char* distance_kernel_name() {
  return chosen().name;
}

double squared_l2_reference(const float* a, const float* b, std::size_t dim) {
  double sum = 0.0;
  for (std::size_t j = 0; j < dim; ++j) {
    const double d = static_cast<double>(a[j]) - static_cast<double>(b[j]);
    sum += d * d;
  }
  return sum;
}

}  // namespace platform::vectors
