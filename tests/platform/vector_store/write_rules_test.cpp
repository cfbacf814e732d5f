// The rules every store applies to what it is written: a write fixes the width of a collection
// never written, fits one of its width, and is refused, naming both widths, otherwise.
#include "vector_store/write_rules.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <string>
#include <vector>

namespace platform::vectors {
namespace {

TEST(WriteRules, AWriteFixesTheWidthOnlyOfACollectionNeverWritten) {
  struct Case {
    std::size_t dimension, width;
    bool fixes;
  };
  const std::vector<Case> cases{{0, 4, true}, {0, 0, false}, {4, 4, false}, {4, 0, false}};
  for (const auto& c : cases) {
    EXPECT_EQ(fixes_width("c", c.dimension, c.width), c.fixes)
        << "width " << c.width << " for a collection of width " << c.dimension;
  }
}

TEST(WriteRules, AWriteOfAnotherWidthIsRefused) {
  for (const auto& [dimension, width] : {std::pair<std::size_t, std::size_t>{4, 5}, {5, 4}}) {
    try {
      fixes_width("notes", dimension, width);
      ADD_FAILURE() << "width " << width << " accepted for width " << dimension;
    } catch (const DimensionMismatch& e) {
      EXPECT_EQ(e.expected(), dimension);
      EXPECT_EQ(e.actual(), width);
      EXPECT_EQ(std::string(e.what()), "upsert: vectors of width " + std::to_string(width) +
                                           " do not fit collection notes of width " +
                                           std::to_string(dimension));
    }
  }
}

}  // namespace
}  // namespace platform::vectors
