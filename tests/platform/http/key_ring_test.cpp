// API keys: a listed key is matched under its id, anything else (another key, part of one, one
// with more after it, another case, an empty key) is not; ids are the first 8 hex digits of the
// key's SHA-256.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/key_ring.h"
#include "http/server.h"

namespace {

using platform::http::key_id;
using platform::http::detail::KeyRing;

TEST(HttpKeyRing, MatchesOnlyTheListedKeys) {
  const KeyRing ring({"abc", "", "second-key-0123456789"});
  ASSERT_TRUE(ring.enabled());
  struct Case {
    const char* what;
    std::string presented;
    std::optional<std::string> id;
  };
  const std::vector<Case> cases = {
      {"the first key", "abc", "ba7816bf"},
      {"the second key", "second-key-0123456789", key_id("second-key-0123456789")},
      {"another key", "abd", std::nullopt},
      {"an empty key (listed, but ignored)", "", std::nullopt},
      {"a prefix of a key", "ab", std::nullopt},
      {"a key with more after it", "abc ", std::nullopt},
      {"a key in another case", "ABC", std::nullopt},
      {"the keys run together", "abcsecond-key-0123456789", std::nullopt},
      {"a key's id", "ba7816bf", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(ring.match(c.presented), c.id);
  }
}

TEST(HttpKeyRing, EnabledOnlyWithANonEmptyKey) {
  struct Case {
    const char* what;
    std::vector<std::string> keys;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"no keys", {}, false},
      {"only empty keys", {"", ""}, false},
      {"one key", {"k"}, true},
      {"a key among empty ones", {"", "k", ""}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const KeyRing ring(c.keys);
    EXPECT_EQ(ring.enabled(), c.enabled);
    EXPECT_EQ(ring.match(""), std::nullopt);
    EXPECT_EQ(ring.match("k").has_value(), c.enabled);
  }
}

TEST(HttpKeyRing, KeyIdIsTheFirstEightHexDigitsOfSha256) {
  struct Case {
    std::string key;
    std::string id;
  };
  const std::vector<Case> cases = {
      {"abc", "ba7816bf"},
      {"", "e3b0c442"},
      {"The quick brown fox jumps over the lazy dog", "d7a8fbb3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(key_id(c.key), c.id);
  }
  // The whole key counts, not only its text up to a NUL byte.
  EXPECT_NE(key_id(std::string("nul\0inside", 10)), key_id("nul"));
  // The id under which a key is matched is the one the logs name it by.
  const std::string key = "The quick brown fox jumps over the lazy dog";
  EXPECT_EQ(KeyRing({key}).match(key), key_id(key));
}

}  // namespace
