/*
 * Hashes API keys with SHA-256, looks a presented key up among the stored digests and names keys
 * by a short hex id. KeyRing::match() and key_id() share sha256() and hex_prefix(), so a key that
 * matches is reported under the same id that key_id() gives it.
 */
#include "http/key_ring.h"

#include <array>
#include <cstddef>

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "http/server.h"

namespace platform::http {
namespace {

// The same type as KeyRing's digests, which hold SHA256_DIGEST_LENGTH bytes.
using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest sha256(std::string_view text) {
  Digest digest;
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
  return digest;
}

std::string hex_prefix(const Digest& digest, std::size_t digits) {
  static const char* HEX = "0123456789abcdef";
  std::string out;
  // Each byte adds two digits, so an odd `digits` overshoots by one and substr() trims it;
  // `digits` may be at most 64.
  for (std::size_t i = 0; out.size() < digits; ++i) {
    out.push_back(HEX[digest[i] >> 4]);
    out.push_back(HEX[digest[i] & 15]);
  }
  return out.substr(0, digits);
}

}  // namespace

namespace detail {

KeyRing::KeyRing(const std::vector<std::string>& keys) {
  for (const auto& key : keys) {
    if (!key.empty()) digests_.push_back(sha256(key));
  }
}

std::optional<std::string> KeyRing::match(std::string_view presented) const {
  const Digest digest = sha256(presented);
  const Digest* found = nullptr;
  // The loop goes on after a match, so the number of comparisons does not depend on which key
  // matched.
  for (const auto& d : digests_) {
    const bool same = CRYPTO_memcmp(d.data(), digest.data(), d.size()) == 0;
    if (same) found = &d;
  }
  if (!found) return std::nullopt;
  return hex_prefix(*found, 8);
}

}  // namespace detail

std::string key_id(const std::string& key) {
  return hex_prefix(sha256(key), 8);
}

}  // namespace platform::http
