/*
 * Turns malformed batches, documents and queries into exceptions that say which rule was broken.
 * The document overload of checked_width runs the record overload on each document, then compares
 * the widths that come back, where 0 stands for an empty batch. fixes_width reads its width by the
 * same convention and sets it against the collection's. The predicates all_finite and
 * is_storable_text only answer true or false; the checks built on them throw.
 */
#include "vector_store/write_rules.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <stdexcept>
#include <string_view>

namespace platform::vectors {

// For a finite v, v - v is exactly 0, so the sum stays 0; one NaN survives all later additions and
// compares unequal to 0. {1.5, inf} gives 0 + NaN, hence false; an empty span gives true. This
// relies on IEEE arithmetic: under -ffast-math the compiler may fold v - v to 0.
bool all_finite(std::span<const float> values) {
  float sum = 0.0f;  // inf - inf and NaN both give NaN; one branch for the whole vector
  for (float v : values) sum += v - v;
  return sum == 0.0f;
}

bool is_storable_text(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c < 0x80) {
      if (c == 0) return false;
      ++p;
      continue;
    }
    // The length of the sequence and the range its second byte must fall in (RFC 3629).
    std::size_t n = 0;
    // Only the second byte ever has a narrower range than 80..bf. After e0, a second byte below a0
    // would be an overlong form: e0 80 af would spell U+002F, which fits in one byte.
    unsigned char low = 0x80, high = 0xbf;
    if (c >= 0xc2 && c <= 0xdf) {
      n = 2;
    } else if (c >= 0xe0 && c <= 0xef) {
      n = 3;
      if (c == 0xe0) low = 0xa0;
      if (c == 0xed) high = 0x9f;  // no surrogates
    } else if (c >= 0xf0 && c <= 0xf4) {
      n = 4;
      if (c == 0xf0) low = 0x90;
      if (c == 0xf4) high = 0x8f;  // nothing past U+10FFFF
    } else {
      // Stray continuation bytes (80..bf), the leads c0 and c1, which could only start overlong
      // forms, and f5..ff end up here.
      return false;
    }
    // The length test must come first: it keeps p[1], and p[2] and p[3] below, inside the text. A
    // lone e2 at the end has 1 byte left where 3 are needed.
    if (static_cast<std::size_t>(end - p) < n || p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i < n; ++i) {
      if (p[i] < 0x80 || p[i] > 0xbf) return false;
    }
    p += n;
  }
  return true;
}

std::string sha256_hex(std::string_view bytes) {
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int size = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest.data(), &size, EVP_sha256(), nullptr) != 1) {
    throw std::runtime_error("SHA-256 is not available");
  }
  static constexpr char HEX[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * size);
  for (unsigned int i = 0; i < size; ++i) {
    // High nibble first: the byte 0xa7 becomes "a7".
    out += HEX[digest[i] >> 4];
    out += HEX[digest[i] & 0x0f];
  }
  return out;
}

std::size_t checked_width(const std::vector<std::string>& ids,
                          const std::vector<std::string>& documents,
                          const std::vector<std::string>& metadatas_json,
                          const std::vector<std::vector<float>>& vectors) {
  const std::size_t n = ids.size();
  // The loop below indexes vectors up to the number of ids, so the lengths have to agree first.
  if (documents.size() != n || metadatas_json.size() != n || vectors.size() != n) {
    throw std::invalid_argument(
        "upsert: " + std::to_string(n) + " ids, " + std::to_string(documents.size()) +
        " documents, " + std::to_string(metadatas_json.size()) + " metadatas and " +
        std::to_string(vectors.size()) + " vectors; the four must be of equal length");
  }
  // Must precede front(), which is undefined on an empty vector.
  if (n == 0) return 0;
  const std::size_t width = vectors.front().size();
  if (width == 0) throw std::invalid_argument("upsert: vectors must not be empty");
  for (std::size_t i = 0; i < n; ++i) {
    if (vectors[i].size() != width) {
      throw DimensionMismatch(width, vectors[i].size(),
                              "upsert: vector " + std::to_string(i) + " has width " +
                                  std::to_string(vectors[i].size()) +
                                  ", the first vector of the batch has width " +
                                  std::to_string(width));
    }
    if (!all_finite(vectors[i])) {
      throw std::invalid_argument("upsert: vector " + std::to_string(i) +
                                  " holds a value that is not finite");
    }
  }
  return width;
}

std::size_t checked_width(const std::vector<DocumentRecords>& documents) {
  std::size_t width = 0;
  // Views into the caller's documents, so sorting them neither copies nor reorders the documents.
  std::vector<std::string_view> sources;
  for (const auto& d : documents) {
    const std::size_t w = checked_width(d.ids, d.documents, d.metadatas_json, d.vectors);
    // Empty documents neither set nor break the common width: widths 0, 768, 0, 768 return 768,
    // while 768, 0, 384 throw with 768 expected and 384 found.
    if (w != 0 && width != 0 && w != width) {
      throw DimensionMismatch(width, w,
                              "replace_documents: document " + d.info.source +
                                  " has vectors of width " + std::to_string(w) +
                                  ", an earlier one of width " + std::to_string(width));
    }
    if (w != 0) width = w;
    if (d.content && !is_storable_text(*d.content)) {
      throw std::invalid_argument("replace_documents: the text of document " + d.info.source +
                                  " is not valid UTF-8 or holds a NUL character");
    }
    if (d.original && d.original->sha256 != sha256_hex(d.original->bytes)) {
      throw std::invalid_argument("replace_documents: the original of document " + d.info.source +
                                  " is not named by the lower-case hex SHA-256 of its bytes");
    }
    sources.push_back(d.info.source);
  }
  // Sorting brings equal sources next to each other, where adjacent_find sees them.
  std::sort(sources.begin(), sources.end());
  if (std::adjacent_find(sources.begin(), sources.end()) != sources.end()) {
    throw std::invalid_argument("replace_documents: two documents share one source");
  }
  return width;
}

void check_finite_query(std::span<const float> query_vector) {
  if (!all_finite(query_vector)) {
    throw std::invalid_argument("query: the vector holds a value that is not finite");
  }
}

bool fixes_width(const std::string& collection, std::size_t dimension, std::size_t width) {
  // Tested before dimension, so an empty write leaves a never-written collection without a width.
  // As (dimension, width): (0, 768) is true, (768, 768) false, and (768, 384) throws.
  if (width == 0) return false;
  if (dimension == 0) return true;
  if (dimension != width) {
    throw DimensionMismatch(dimension, width,
                            "upsert: vectors of width " + std::to_string(width) +
                                " do not fit collection " + collection + " of width " +
                                std::to_string(dimension));
  }
  return false;
}

void check_query(const std::string& collection, std::span<const float> query_vector,
                 std::size_t dimension) {
  // A dimension of 0 is no exception here: a query that has values is then refused too.
  if (query_vector.size() != dimension) {
    throw DimensionMismatch(dimension, query_vector.size(),
                            "query: vector of width " + std::to_string(query_vector.size()) +
                                " for collection " + collection + " of width " +
                                std::to_string(dimension));
  }
}

}  // namespace platform::vectors
