#include "vector_store/compact_codes.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <stdexcept>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace platform::vectors {
namespace {

constexpr double FLOAT_UNIT = 0x1p-24;   // unit roundoff of float32
constexpr double DOUBLE_UNIT = 0x1p-53;  // and of double

// gamma(n) = n u / (1 - n u): the relative error bound of a sum of n non-negative terms.
double gamma(double n, double unit) {
  const double nu = n * unit;
  return nu < 0.5 ? nu / (1.0 - nu) : std::numeric_limits<double>::infinity();
}

// An upper bound on sqrt(x) for x >= 0 computed in double.
double sqrt_up(double x) {
  return std::sqrt(x) * (1.0 + 4 * DOUBLE_UNIT);
}

// The largest query code: the kernels add in 32-bit integers, in any order, so the sum of the
// absolute values of all dim products (each at most 127 * max_code) must stay below 2^31.
std::int32_t max_query_code(std::size_t dim) {
  const double limit = 2147483647.0 / (127.0 * static_cast<double>(dim));
  return static_cast<std::int32_t>(std::clamp(std::floor(limit), 1.0, 32767.0));
}

using DotKernel = std::int64_t (*)(const std::int16_t* p, const std::int8_t* q, std::size_t dim);

std::int64_t dot_scalar(const std::int16_t* p, const std::int8_t* q, std::size_t dim) {
  std::int64_t sum = 0;
  for (std::size_t j = 0; j < dim; ++j) sum += std::int64_t{p[j]} * q[j];
  return sum;
}

#if defined(__x86_64__)

__attribute__((target("avx2"))) std::int64_t dot_avx2(const std::int16_t* p, const std::int8_t* q,
                                                      std::size_t dim) {
  const std::size_t body = dim & ~std::size_t{31};
  __m256i a0 = _mm256_setzero_si256(), a1 = _mm256_setzero_si256();
  for (std::size_t j = 0; j < body; j += 32) {
    const __m256i q0 =
        _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + j)));
    const __m256i q1 =
        _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i*>(q + j + 16)));
    a0 = _mm256_add_epi32(
        a0, _mm256_madd_epi16(q0, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + j))));
    a1 = _mm256_add_epi32(
        a1,
        _mm256_madd_epi16(q1, _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + j + 16))));
  }
  const __m256i sum8 = _mm256_add_epi32(a0, a1);
  __m128i sum4 = _mm_add_epi32(_mm256_castsi256_si128(sum8), _mm256_extracti128_si256(sum8, 1));
  sum4 = _mm_add_epi32(sum4, _mm_shuffle_epi32(sum4, 0x4E));
  sum4 = _mm_add_epi32(sum4, _mm_shuffle_epi32(sum4, 0xB1));
  return _mm_cvtsi128_si32(sum4) + dot_scalar(p + body, q + body, dim - body);
}

// Sums the 32-bit lanes of the accumulator. Zero-masked extracts: the plain ones make GCC 12
// warn about its own undefined-vector helper.
__attribute__((target("avx512f,avx512bw"))) inline std::int32_t sum_lanes(__m512i sum16) {
  const __m256i sum8 = _mm256_add_epi32(_mm512_maskz_extracti64x4_epi64(0xFF, sum16, 0),
                                        _mm512_maskz_extracti64x4_epi64(0xFF, sum16, 1));
  __m128i sum4 = _mm_add_epi32(_mm256_castsi256_si128(sum8), _mm256_extracti128_si256(sum8, 1));
  sum4 = _mm_add_epi32(sum4, _mm_shuffle_epi32(sum4, 0x4E));
  sum4 = _mm_add_epi32(sum4, _mm_shuffle_epi32(sum4, 0xB1));
  return _mm_cvtsi128_si32(sum4);
}

__attribute__((target("avx512f,avx512bw"))) std::int64_t dot_avx512(const std::int16_t* p,
                                                                    const std::int8_t* q,
                                                                    std::size_t dim) {
  const std::size_t body = dim & ~std::size_t{63};
  __m512i a0 = _mm512_setzero_si512(), a1 = _mm512_setzero_si512();
  for (std::size_t j = 0; j < body; j += 64) {
    const __m512i q0 =
        _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + j)));
    const __m512i q1 =
        _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + j + 32)));
    a0 = _mm512_add_epi32(a0, _mm512_madd_epi16(q0, _mm512_loadu_si512(p + j)));
    a1 = _mm512_add_epi32(a1, _mm512_madd_epi16(q1, _mm512_loadu_si512(p + j + 32)));
  }
  return sum_lanes(_mm512_add_epi32(a0, a1)) + dot_avx2(p + body, q + body, dim - body);
}

// The same with the multiply and the add fused (VNNI).
__attribute__((target("avx512f,avx512bw,avx512vnni"))) std::int64_t dot_vnni(const std::int16_t* p,
                                                                             const std::int8_t* q,
                                                                             std::size_t dim) {
  const std::size_t body = dim & ~std::size_t{63};
  __m512i a0 = _mm512_setzero_si512(), a1 = _mm512_setzero_si512();
  for (std::size_t j = 0; j < body; j += 64) {
    const __m512i q0 =
        _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + j)));
    const __m512i q1 =
        _mm512_cvtepi8_epi16(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(q + j + 32)));
    a0 = _mm512_dpwssd_epi32(a0, q0, _mm512_loadu_si512(p + j));
    a1 = _mm512_dpwssd_epi32(a1, q1, _mm512_loadu_si512(p + j + 32));
  }
  return sum_lanes(_mm512_add_epi32(a0, a1)) + dot_avx2(p + body, q + body, dim - body);
}

struct Kernel {
  const char* name;
  DotKernel dot;
};

Kernel choose() {
  __builtin_cpu_init();
  if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) {
    if (__builtin_cpu_supports("avx512vnni")) return {"avx512vnni", dot_vnni};
    return {"avx512bw", dot_avx512};
  }
  if (__builtin_cpu_supports("avx2")) return {"avx2", dot_avx2};
  return {"scalar", dot_scalar};
}

#else

struct Kernel {
  const char* name;
  DotKernel dot;
};

Kernel choose() {
  return {"scalar", dot_scalar};
}

#endif

const Kernel& kernel() {
  static const Kernel chosen = choose();
  return chosen;
}

}  // namespace

void encode_compact(std::span<const float> vector, std::byte* record) {
  const std::size_t dim = vector.size();
  float largest = 0.0f;
  for (float v : vector) largest = std::max(largest, std::fabs(v));
  CodeHeader header{};
  header.scale = largest / 127.0f;
  auto* codes = reinterpret_cast<std::int8_t*>(record + sizeof(CodeHeader));
  double error2 = 0.0, codes2 = 0.0, norm2 = 0.0;
  const double scale = header.scale;
  for (std::size_t i = 0; i < dim; ++i) {
    const double v = vector[i];
    double code = scale > 0.0 ? std::nearbyint(v / scale) : 0.0;
    code = std::clamp(code, -127.0, 127.0);
    codes[i] = static_cast<std::int8_t>(code);
    // scale * code is exact in double (24 + 7 bits), and so is its difference with v.
    const double e = v - scale * code;
    error2 += e * e;
    codes2 += code * code;
    norm2 += v * v;
  }
  // The sums of squares carry a relative rounding error of at most gamma(dim) in double.
  const double up = 1.0 + gamma(static_cast<double>(dim) + 2, DOUBLE_UNIT);
  header.error = std::nextafter(static_cast<float>(sqrt_up(error2 * up)),
                                std::numeric_limits<float>::infinity());
  header.code_norm =
      std::nextafter(static_cast<float>(std::sqrt(codes2)), std::numeric_limits<float>::infinity());
  header.norm2 = norm2;
  std::memcpy(record, &header, sizeof header);
  const std::size_t stride = code_stride(dim);
  std::memset(record + sizeof(CodeHeader) + dim, 0, stride - sizeof(CodeHeader) - dim);
}

CompactQuery::CompactQuery(std::span<const float> query) : codes_(query.size()) {
  const std::size_t dim = query.size();
  if (dim == 0) throw std::invalid_argument("compact query: empty vector");
  double largest = 0.0, norm2 = 0.0;
  for (float v : query) {
    largest = std::max(largest, std::fabs(static_cast<double>(v)));
    norm2 += static_cast<double>(v) * v;
  }
  const std::int32_t max_code = max_query_code(dim);
  scale_ = largest / max_code;
  double residual2 = 0.0;
  for (std::size_t i = 0; i < dim; ++i) {
    const double v = query[i];
    double code = scale_ > 0.0 ? std::nearbyint(v / scale_) : 0.0;
    code = std::clamp(code, -static_cast<double>(max_code), static_cast<double>(max_code));
    codes_[i] = static_cast<std::int16_t>(code);
    const double r = v - scale_ * code;  // not exact in general: covered by `rounding_`
    residual2 += r * r;
  }
  const double up = 1.0 + gamma(static_cast<double>(dim) + 4, DOUBLE_UNIT);
  norm2_ = norm2;
  norm_ = sqrt_up(norm2 * up);
  // Each r carries an absolute error of at most 2u * |v| (one product, one difference), so the
  // norm of the residual grows by at most 2u times the query's norm.
  residual_norm_ = sqrt_up(residual2 * up) + 4 * DOUBLE_UNIT * norm_;
  kernel_error_ = gamma(static_cast<double>(dim) + 3, FLOAT_UNIT);
  rounding_ = gamma(static_cast<double>(dim) + 16, DOUBLE_UNIT);
}

void CompactQuery::bounds(const std::byte* records, std::size_t n, std::size_t stride,
                          double* lower, double* upper) const {
  const std::size_t dim = codes_.size();
  const DotKernel dot = kernel().dot;
  constexpr double FLOAT_MAX = std::numeric_limits<float>::max();
  constexpr double INF = std::numeric_limits<double>::infinity();
  for (std::size_t i = 0; i < n; ++i) {
    const std::byte* record = records + i * stride;
    CodeHeader h;
    std::memcpy(&h, record, sizeof h);
    const auto* codes = reinterpret_cast<const std::int8_t*>(record + sizeof(CodeHeader));
    // <y, x> = s t <p, q> + s <y - t p, q> + <y, e>: the first term exactly (an integer times
    // a product of two floats, rounded once), the other two bounded by their norms.
    const double s = h.scale;
    const double dot_yx = s * scale_ * static_cast<double>(dot(codes_.data(), codes, dim));
    const double estimate = norm2_ + h.norm2 - 2.0 * dot_yx;
    const double slack = (2.0 * (s * residual_norm_ * h.code_norm + norm_ * h.error) +
                          rounding_ * (norm2_ + h.norm2 + 2.0 * std::fabs(dot_yx))) *
                         (1.0 + 0x1p-40);
    // The kernel's float32 sum lies within kernel_error_ of the exact distance, which lies
    // within `slack` of the estimate; the last factors absorb this line's own rounding.
    double lo = std::max(0.0, estimate - slack) * (1.0 - kernel_error_);
    double hi = (estimate + slack) * (1.0 + kernel_error_);
    lo = std::max(0.0, lo * (1.0 - 0x1p-40) - 1e-36);
    hi = hi * (1.0 + 0x1p-40) + 1e-36;
    if (!(hi <= FLOAT_MAX)) hi = INF;  // the kernel may overflow to infinity
    if (!(lo == lo)) lo = 0.0;
    lower[i] = lo;
    upper[i] = hi;
  }
}

const char* compact_kernel_name() {
  return kernel().name;
}

}  // namespace platform::vectors
