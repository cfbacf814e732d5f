/*
 * Compares the distance kernels with a plain reference computation of squared L2. The kernels come
 * from a list that depends on the CPU, so a run covers only those its machine supports. Fixed
 * seeds give the same vectors on every run.
 */
#include "vector_store/distance.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "test_support.h"

namespace platform::vectors {
namespace {

// Every kernel the CPU supports is checked, not only the one in use, across widths that
// exercise the vector body, the scalar tail and widths below one register.
TEST(DistanceKernels, MatchReferenceForEveryWidth) {
  const std::size_t widths[] = {1, 3, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 100, 1536};
  constexpr std::size_t ROWS = 5;
  for (const DistanceKernel& kernel : supported_distance_kernels()) {
    for (std::size_t dim : widths) {
      SCOPED_TRACE(std::string(kernel.name) + " dim " + std::to_string(dim));
      const auto query = testing::random_vectors(1, dim, 7).front();
      std::vector<float> rows;
      for (const auto& row : testing::random_vectors(ROWS, dim, 11)) {
        rows.insert(rows.end(), row.begin(), row.end());
      }
      // No squared distance is negative, so a row the kernel leaves unwritten keeps -1 and fails
      // the comparison.
      std::vector<float> out(ROWS, -1.0f);
      kernel.rows(query.data(), rows.data(), ROWS, dim, out.data());
      for (std::size_t i = 0; i < ROWS; ++i) {
        const double expected = squared_l2_reference(query.data(), rows.data() + i * dim, dim);
        // The relative part scales with the distance, so an expected 1000 allows about 0.1; the
        // absolute part keeps the bound above zero when the expected distance is tiny.
        EXPECT_NEAR(out[i], expected, 1e-4 * expected + 1e-6) << "row " << i;
      }
    }
  }
}

TEST(DistanceKernels, InUseIsTheWidestSupported) {
  EXPECT_STREQ(distance_kernel_name(), supported_distance_kernels().front().name);
}

TEST(DistanceKernels, IdenticalRowsAreAtZero) {
  const auto v = testing::random_vectors(1, 1536, 3).front();
  for (const DistanceKernel& kernel : supported_distance_kernels()) {
    float out = -1.0f;
    kernel.rows(v.data(), v.data(), 1, v.size(), &out);
    // Exact equality is right here: x - x is exactly 0 for finite floats, so no rounding can build
    // up.
    EXPECT_EQ(out, 0.0f) << kernel.name;
  }
}

}  // namespace
}  // namespace platform::vectors
