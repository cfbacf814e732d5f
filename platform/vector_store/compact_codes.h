// Compact copies of float32 vectors (one int8 code per component and a per-vector scale), and
// guaranteed bounds, computed from a compact copy alone, on the squared L2 distance that the
// float32 kernel of distance.h returns for the full vector.
//
// A record is `code_stride(dim)` bytes: a CodeHeader, then `dim` int8 codes, then zero padding.
// With x the vector, s its scale and q its codes, x = s*q + e where |q_i| <= 127 and the error
// e is recorded by its norm. A query y is itself held as int16 codes p with a scale t, so that
// the dot product of codes is an exact integer; what remains (e, and y - t*p) enters the bound
// through the Cauchy-Schwarz inequality, and the rounding of both the bound's own arithmetic and
// the float32 kernel through standard floating-point error bounds. The bounds are therefore a
// guarantee for any finite vectors: lower <= squared_l2_rows(y, x) <= upper.
//
// Thread safety: functions are pure; a CompactQuery is immutable once made and may be shared.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace platform::vectors {

struct CodeHeader {
  float scale;      // s: the vector is s * codes + an error
  float error;      // an upper bound on the norm of that error
  float code_norm;  // an upper bound on the norm of the codes
  std::uint32_t unused;
  double norm2;  // the vector's squared norm
  std::uint64_t reserved;
};
static_assert(sizeof(CodeHeader) == 32);

// Bytes of one record of width `dim`: the header and the codes, rounded up to 32 bytes.
constexpr std::size_t code_stride(std::size_t dim) {
  return (sizeof(CodeHeader) + dim + 31) / 32 * 32;
}

// Writes the record of `vector` (finite values) to `record`, code_stride(vector.size()) bytes.
void encode_compact(std::span<const float> vector, std::byte* record);

class CompactQuery {
 public:
  // `query` must be finite.
  explicit CompactQuery(std::span<const float> query);

  std::size_t dimension() const { return codes_.size(); }

  // lower[i] and upper[i] bound the float32 distance between the query and the vector of the
  // i-th of `n` records laid out `stride` bytes apart from `records`.
  void bounds(const std::byte* records, std::size_t n, std::size_t stride, double* lower,
              double* upper) const;

 private:
  std::vector<std::int16_t> codes_;
  double scale_ = 0;          // t
  double norm_ = 0;           // an upper bound on the query's norm
  double norm2_ = 0;          // its squared norm
  double residual_norm_ = 0;  // an upper bound on the norm of query - t * codes
  double kernel_error_ = 0;   // relative error of the float32 kernel's sum of dim squares
  double rounding_ = 0;       // relative error of the bound's own double arithmetic
};

// Name of the code kernel in use: "avx512vnni", "avx512bw", "avx2" or "scalar".
const char* compact_kernel_name();

}  // namespace platform::vectors
