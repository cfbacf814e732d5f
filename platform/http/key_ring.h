// The API keys a server accepts, and the ids under which keys are named (key_id() in server.h:
// the first 8 hex digits of a key's SHA-256).
//
// Thread safety: a KeyRing is immutable after construction; its members may be called from any
// number of threads at once.
#pragma once

#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::http::detail {

// The accepted keys, kept only as digests. A presented key is hashed and compared with every
// digest in constant time, so neither its length nor its content shows in the time taken.
class KeyRing {
 public:
  // Empty keys are ignored.
  explicit KeyRing(const std::vector<std::string>& keys);
  // True when at least one (non-empty) key was given.
  bool enabled() const { return !digests_.empty(); }

  // The key's id when it is one of the keys.
  std::optional<std::string> match(std::string_view presented) const;

 private:
  static constexpr std::size_t DIGEST_BYTES = 32;  // SHA-256
  using Digest = std::array<unsigned char, DIGEST_BYTES>;
  std::vector<Digest> digests_;
};

}  // namespace platform::http::detail
