// The rules every store applies to what it is written: a write fixes the width of a collection
// never written, fits one of its width, and is refused, naming both widths, otherwise; texts are
// kept only when every store can keep them, and originals are named by their SHA-256.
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

TEST(WriteRules, OnlyUtf8WithoutNulIsAStorableText) {
  struct Case {
    const char* name;
    std::string text;
    bool storable;
  };
  const std::vector<Case> cases{
      {"empty", "", true},
      {"ASCII", "plain text\n\t", true},
      {"the first and last of each width",
       "\x01\x7f\xc2\x80\xdf\xbf\xe0\xa0\x80\xef\xbf\xbf\xf0\x90\x80\x80\xf4\x8f\xbf\xbf", true},
      {"around the surrogates", "\xed\x9f\xbf\xee\x80\x80", true},
      {"a NUL", std::string("a\0b", 3), false},
      {"a lone continuation byte", "\x80", false},
      {"Latin-1", "caf\xe9", false},
      {"an overlong two-byte form", "\xc1\xbf", false},
      {"an overlong three-byte form", "\xe0\x9f\xbf", false},
      {"an overlong four-byte form", "\xf0\x8f\xbf\xbf", false},
      {"a surrogate", "\xed\xa0\x80", false},
      {"past U+10FFFF", "\xf4\x90\x80\x80", false},
      {"a lead byte that never starts one", "\xf5\x80\x80\x80", false},
      {"cut short at the end", "ab\xe4\xb8", false},
      {"cut short by ASCII", "\xe4\xb8z", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_storable_text(c.text), c.storable) << c.name;
}

TEST(WriteRules, Sha256IsLowerCaseHex) {
  EXPECT_EQ(sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

}  // namespace
}  // namespace platform::vectors
