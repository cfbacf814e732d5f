#pragma once
// Extraction of an uploaded ZIP archive into a directory, confined beneath it and bounded by
// limits against hostile archives.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace verquill::ingestion {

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
// core::TooLarge when the archive passes a limit (checked on the declared
// sizes before anything is written, and on the bytes actually produced while writing), and
// std::runtime_error when the file is not a ZIP archive or an entry cannot be read or written.
void extract_zip(const std::filesystem::path& archive, const std::filesystem::path& destination,
                 const ZipLimits& limits);

// The checks extract_zip makes before it writes anything, alone: reads the archive's directory
// only. The same errors.
void check_zip(const std::filesystem::path& archive, const ZipLimits& limits);

// A file entry of an archive, to be read where it lies instead of being extracted first.
struct ZipFileEntry {
  std::uint64_t index = 0;  // in the archive
  std::string path;         // confined_entry_path of its name, with '/' between components
  std::uint64_t size = 0;   // uncompressed size, as declared
};

// Reads the entries of one archive where they lie, without extracting them first. Entries are
// held to the sizes they declare, so the limits that files() checked on the declared sizes hold
// for the bytes read. Not thread-safe: one thread at a time.
class ZipReader {
 public:
  // Opens the archive and reads its directory; std::runtime_error when the file is not a ZIP
  // archive.
  explicit ZipReader(const std::filesystem::path& archive);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // The file entries, after the checks of check_zip (same errors), in archive order:
  // directories and entries whose confined path is empty are left out; of several entries with
  // one confined path, the last is kept (as extract_zip would leave it).
  std::vector<ZipFileEntry> files(const ZipLimits& limits);

  // The entry's bytes. core::TooLarge when it holds more than it declares,
  // std::runtime_error when it cannot be read.
  std::string read(const ZipFileEntry& entry);

 private:
  struct Handle;
  std::unique_ptr<Handle> archive_;
};

}  // namespace verquill::ingestion
