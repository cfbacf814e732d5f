/*
 * Feeds bytes to an OpenSSL digest context and writes the result as hex text. A Sha256 object
 * serves one digest: the constructor starts it, update may be called repeatedly, and hex finishes
 * it, so hex comes last and only once. Each public function makes its own object.
 */
#include "backend/common/digest.h"

#include <openssl/evp.h>

#include <memory>
#include <stdexcept>

namespace verquill::common {
namespace {

struct ContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

class Sha256 {
 public:
  Sha256() : context_(EVP_MD_CTX_new()) {
    if (!context_ || EVP_DigestInit_ex(context_.get(), EVP_sha256(), nullptr) != 1) {
      throw std::runtime_error("SHA-256 is not available");
    }
  }
  void update(std::string_view bytes) {
    if (EVP_DigestUpdate(context_.get(), bytes.data(), bytes.size()) != 1) {
      throw std::runtime_error("SHA-256 update failed");
    }
  }
  std::string hex() {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    if (EVP_DigestFinal_ex(context_.get(), digest, &size) != 1) {
      throw std::runtime_error("SHA-256 final failed");
    }
    static constexpr char DIGITS[] = "0123456789abcdef";
    std::string out;
    out.reserve(2 * size);
    for (unsigned int i = 0; i < size; ++i) {
      // The high four bits come first: byte 0x3a becomes "3", then "a".
      out.push_back(DIGITS[digest[i] >> 4]);
      out.push_back(DIGITS[digest[i] & 0x0f]);
    }
    return out;
  }

 private:
  std::unique_ptr<EVP_MD_CTX, ContextFree> context_;
};

}  // namespace

std::string sha256_hex(std::string_view bytes) {
  Sha256 sha;
  sha.update(bytes);
  return sha.hex();
}

std::string sha256_hex_of_parts(std::initializer_list<std::string_view> parts) {
  Sha256 sha;
  for (const auto part : parts) {
    // The parts "ab" and "c" are hashed as "2:ab1:c", but "a" and "bc" as "1:a2:bc"; without the
    // lengths both would be "abc".
    const std::string length = std::to_string(part.size()) + ":";
    sha.update(length);
    sha.update(part);
  }
  return sha.hex();
}

}  // namespace verquill::common
