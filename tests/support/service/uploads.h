#pragma once
// What ingestion tests upload: texts of a known number of chunks, and ZIP archives made by a small
// writer (stored entries, runs of zero bytes deflated, symbolic links, and sizes that lie).
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testsupport {

struct ZipEntry {
  ZipEntry(std::string name, std::string data, std::uint64_t zeros = 0,
           std::optional<std::uint32_t> mode = std::nullopt,
           std::optional<std::uint64_t> declared = std::nullopt)
      : name(std::move(name)),
        data(std::move(data)),
        zeros(zeros),
        mode(mode),
        declared(declared) {}

  std::string name;
  std::string data;
  std::uint64_t zeros = 0;                // > 0: deflated zero bytes instead of `data`
  std::optional<std::uint32_t> mode;      // Unix mode in the external attributes
  std::optional<std::uint64_t> declared;  // uncompressed size written in the headers
};

// A text that the splitter cuts into exactly `n` chunks with CHUNK_SIZE 100 and overlap 0:
// paragraphs of 90 characters, each starting with `word` and its number.
std::string paragraphs(const std::string& word, int n);

// The archive of `entries`, in order.
std::string make_zip(const std::vector<ZipEntry>& entries);

}  // namespace testsupport
