#pragma once
// Extraction of an uploaded ZIP archive into a directory, confined beneath it and bounded by
// limits against hostile archives.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace verquill::advisors::retrieval {

struct ZipLimits {
  std::uint64_t max_total_bytes = 0;  // uncompressed bytes of all entries together
  std::uint64_t max_entries = 0;      // entries in the archive
  // Uncompressed / compressed size of one entry, and total uncompressed size / archive size.
  std::uint64_t max_compression_ratio = 0;
};

// Entries smaller than this, and archives that expand to less, are not held to the compression
// ratio: small, repetitive texts compress far better than a large document does, and cannot
// fill a disk.
inline constexpr std::uint64_t RATIO_CHECK_MIN_BYTES = std::uint64_t{1} << 20;

// The path, relative to the extraction directory, where an entry named `name` is written: '/'
// and '\' separate components; a drive letter ("C:") at the start, empty, "." and ".."
// components are dropped. Empty when nothing is left.
std::filesystem::path confined_entry_path(std::string_view name);

// Writes every entry of the archive beneath `destination`: directories as directories, every
// other entry (symbolic links included) as a regular file holding the entry's bytes. Throws
// platform::http::HttpError(413, ...) when the archive passes a limit (checked on the declared
// sizes before anything is written, and on the bytes actually produced while writing), and
// std::runtime_error when the file is not a ZIP archive or an entry cannot be read or written.
void extract_zip(const std::filesystem::path& archive, const std::filesystem::path& destination,
                 const ZipLimits& limits);

}  // namespace verquill::advisors::retrieval
