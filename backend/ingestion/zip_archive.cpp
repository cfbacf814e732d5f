/*
 * Reads ZIP archives through libzip, either extracting them to a directory or returning single
 * entries in memory. Both ways first pass check_limits, which judges the sizes the archive
 * declares, and then hold the inflated bytes to those sizes. Entry names become paths only through
 * confined_entry_path, so both ways agree on where an entry belongs. For ZipReader, files must run
 * before read, since it makes the limit checks and supplies the entries that read takes.
 */
#include "backend/ingestion/zip_archive.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <vector>

#include "backend/core/errors.h"

namespace verquill::ingestion {
namespace {

namespace fs = std::filesystem;
using core::TooLarge;

constexpr std::size_t COPY_BUFFER_BYTES = 1 << 16;

struct ArchiveCloser {
  // The archive is opened read-only, so it is discarded: there are no changes to write back.
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
struct EntryCloser {
  void operator()(zip_file_t* entry) const { zip_fclose(entry); }
};
using Archive = std::unique_ptr<zip_t, ArchiveCloser>;
using Entry = std::unique_ptr<zip_file_t, EntryCloser>;

// A file descriptor closed when it goes.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  void close_or_throw(const fs::path& path) {
    const int fd = fd_;
    // Cleared before the close, so that the destructor does not close the same number again, even
    // when this throws. By then the number might belong to another file.
    fd_ = -1;
    if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), path.string());
  }

 private:
  int fd_;
};

Archive open_archive(const fs::path& path) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    // Copied into a string before zip_error_fini releases the error's own storage.
    std::string message = zip_error_strerror(&error);
    zip_error_fini(&error);
    throw std::runtime_error(message);
  }
  return Archive(archive);
}

bool is_separator(char c) {
  // A backslash counts on every platform, so "a\b.txt" is a file b.txt in a directory a.
  return c == '/' || c == '\\';
}

bool is_directory_entry(std::string_view name) {
  // A directory is known only by the separator at the end of its name, as in "docs/".
  return !name.empty() && is_separator(name.back());
}

void write_all(int fd, const char* data, std::size_t size, const fs::path& path) {
  while (size > 0) {
    // write may take fewer bytes than asked, so the loop advances by what was written and repeats
    // after an interrupting signal.
    const ssize_t written = ::write(fd, data, size);
    if (written < 0) {
      if (errno == EINTR) continue;
      throw std::system_error(errno, std::generic_category(), path.string());
    }
    data += written;
    size -= static_cast<std::size_t>(written);
  }
}

// size / compressed > ratio, without overflow.
bool ratio_exceeds(std::uint64_t size, std::uint64_t compressed, std::uint64_t ratio) {
  // Avoids dividing by zero: data from no compressed bytes exceeds every ratio, while an empty
  // entry exceeds none.
  if (compressed == 0) return size > 0;
  const std::uint64_t whole = size / compressed;
  // The remainder decides at the boundary. With ratio 2 and 100 compressed bytes, 200 passes, but
  // 250 gives whole 2 with 50 left over and is exceeded. Multiplying compressed by ratio instead
  // could overflow.
  return whole > ratio || (whole == ratio && size % compressed != 0);
}

// Its position in the vector from check_limits is the entry's index in the archive; callers rely
// on this to open it, so no entry may be dropped there.
struct EntryInfo {
  std::string name;
  std::uint64_t size = 0;
};

// Refuses the archive on its declared sizes before anything is written. `archive_bytes` is the
// size of the archive file.
std::vector<EntryInfo> check_limits(zip_t* archive, std::uint64_t archive_bytes,
                                    const ZipLimits& limits) {
  const zip_int64_t count = zip_get_num_entries(archive, 0);
  if (count < 0) throw std::runtime_error(zip_strerror(archive));
  // Tested before the reserve below, so that an excessive count allocates nothing.
  if (static_cast<std::uint64_t>(count) > limits.max_entries) {
    throw TooLarge("ZIP archive holds more than " + std::to_string(limits.max_entries) +
                   " entries");
  }
  std::vector<EntryInfo> entries;
  entries.reserve(static_cast<std::size_t>(count));
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    zip_stat_t stat;
    zip_stat_init(&stat);
    if (zip_stat_index(archive, static_cast<zip_uint64_t>(i), 0, &stat) != 0) {
      throw std::runtime_error(zip_strerror(archive));
    }
    EntryInfo info;
    info.name = (stat.valid & ZIP_STAT_NAME) && stat.name ? stat.name : "";
    // An undeclared size counts as 0, and any byte the entry then produces is refused when it is
    // read.
    info.size = (stat.valid & ZIP_STAT_SIZE) ? stat.size : 0;
    const std::uint64_t compressed = (stat.valid & ZIP_STAT_COMP_SIZE) ? stat.comp_size : 0;
    // Compares with the room left, because total + size could overflow. With a limit of 100 and a
    // total of 70, an entry of 30 passes and one of 31 throws.
    if (info.size > limits.max_total_bytes - std::min(total, limits.max_total_bytes)) {
      throw TooLarge("ZIP archive expands to more than " + std::to_string(limits.max_total_bytes) +
                     " bytes");
    }
    total += info.size;
    // For example, 2 MiB packed into 10 KiB is 204.8 to 1 and fails a limit of 200, while an entry
    // just under 1 MiB is not tested here at all.
    if (info.size >= RATIO_CHECK_MIN_BYTES &&
        ratio_exceeds(info.size, compressed, limits.max_compression_ratio)) {
      throw TooLarge("ZIP entry " + info.name + " is compressed more than " +
                     std::to_string(limits.max_compression_ratio) + " to 1");
    }
    entries.push_back(std::move(info));
  }
  // Many entries each just under the size checked above can still expand far beyond what the
  // upload weighed.
  if (total >= RATIO_CHECK_MIN_BYTES &&
      ratio_exceeds(total, archive_bytes, limits.max_compression_ratio)) {
    throw TooLarge("ZIP archive is compressed more than " +
                   std::to_string(limits.max_compression_ratio) + " to 1");
  }
  return entries;
}

}  // namespace

fs::path confined_entry_path(std::string_view name) {
  fs::path relative;
  bool first = true;
  std::size_t pos = 0;
  // Runs once more at pos == size, so an empty name or a trailing separator gives one empty
  // component, which is dropped. "C:\..\docs/./a.txt" becomes "docs/a.txt".
  while (pos <= name.size()) {
    std::size_t end = pos;
    while (end < name.size() && !is_separator(name[end])) ++end;
    std::string_view component = name.substr(pos, end - pos);
    if (first) {
      // A drive letter: "C:" alone or at the head of the first component ("C:x").
      if (component.size() >= 2 && component[1] == ':' &&
          ((component[0] >= 'A' && component[0] <= 'Z') ||
           (component[0] >= 'a' && component[0] <= 'z'))) {
        // Stripped before the test for "..", so that "C:.." is dropped as well.
        component.remove_prefix(2);
      }
      first = false;
    }
    // A ".." is dropped, not resolved: "a/../b" becomes "a/b". As nothing kept contains a
    // separator or climbs, the result stays relative.
    if (!component.empty() && component != "." && component != "..") relative /= component;
    pos = end + 1;
  }
  return relative;
}

void check_zip(const fs::path& archive_path, const ZipLimits& limits) {
  Archive archive = open_archive(archive_path);
  // Only the exceptions matter here; the returned list is discarded.
  check_limits(archive.get(), fs::file_size(archive_path), limits);
}

// Defined here so that the header needs no libzip types.
struct ZipReader::Handle {
  Archive handle;
  std::uint64_t bytes = 0;  // the archive file's size
};

ZipReader::ZipReader(const fs::path& archive)
    : archive_(std::make_unique<Handle>(Handle{open_archive(archive), fs::file_size(archive)})) {}

// Must stay in this file: destroying the unique_ptr needs the complete Handle, which the header
// only declares.
ZipReader::~ZipReader() = default;

std::vector<ZipFileEntry> ZipReader::files(const ZipLimits& limits) {
  const std::vector<EntryInfo> entries =
      check_limits(archive_->handle.get(), archive_->bytes, limits);
  std::vector<ZipFileEntry> files;
  std::map<std::string, std::size_t> at;  // confined path -> position in `files`
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const EntryInfo& info = entries[i];
    // Skipped entries still advance i, which has to remain the index in the archive.
    if (is_directory_entry(info.name)) continue;
    std::string path = confined_entry_path(info.name).generic_string();
    if (path.empty()) continue;
    ZipFileEntry file{i, path, info.size};
    if (const auto it = at.find(path); it != at.end()) {
      // The later entry takes over the earlier one's position. If "a/b.txt" is entry 0 and
      // "a\b.txt" entry 3, both have the path "a/b.txt", and files[0] ends up with index 3.
      files[it->second] = std::move(file);
    } else {
      // files.size() is the position that the push_back below is about to fill, so the two must
      // stay in this order.
      at.emplace(std::move(path), files.size());
      files.push_back(std::move(file));
    }
  }
  return files;
}

std::string ZipReader::read(const ZipFileEntry& file) {
  zip_t* archive = archive_->handle.get();
  Entry entry(zip_fopen_index(archive, file.index, 0));
  if (!entry) throw std::runtime_error(file.path + ": " + zip_strerror(archive));
  std::string bytes;
  // The reservation is capped at 1 GiB, so a huge declared size does not claim that memory by
  // itself; the string still grows beyond it if the data does.
  bytes.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(file.size, 1u << 30)));
  std::vector<char> buffer(COPY_BUFFER_BYTES);
  for (;;) {
    const zip_int64_t n = zip_fread(entry.get(), buffer.data(), buffer.size());
    if (n < 0) throw std::runtime_error(file.path + ": " + zip_file_strerror(entry.get()));
    if (n == 0) break;
    // Checked before appending, so the result never outgrows the declared size. An entry that
    // declares 10 bytes fails at the eleventh; one that yields fewer is accepted.
    if (bytes.size() + static_cast<std::uint64_t>(n) > file.size) {
      throw TooLarge("ZIP entry " + file.path + " holds more data than it declares");
    }
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return bytes;
}

void extract_zip(const fs::path& archive_path, const fs::path& destination,
                 const ZipLimits& limits) {
  Archive archive = open_archive(archive_path);
  const std::vector<EntryInfo> entries =
      check_limits(archive.get(), fs::file_size(archive_path), limits);

  std::vector<char> buffer(COPY_BUFFER_BYTES);
  // Counts bytes really inflated, across all entries, unlike the declared total in check_limits.
  std::uint64_t total = 0;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const EntryInfo& info = entries[i];
    const fs::path relative = confined_entry_path(info.name);
    // Nothing is left of a name such as "../", so there is nowhere to write it.
    if (relative.empty()) continue;
    const fs::path target = destination / relative;
    if (is_directory_entry(info.name)) {
      fs::create_directories(target);
      continue;
    }
    // An archive need not list a file's directories, or may list them after it.
    fs::create_directories(target.parent_path());

    Entry entry(zip_fopen_index(archive.get(), i, 0));
    if (!entry) throw std::runtime_error(info.name + ": " + zip_strerror(archive.get()));

    // Written under a fresh name and renamed into place: never through an existing file or
    // link, and an entry that names the saved upload does not overwrite the archive being read.
    std::string temp_name = (target.parent_path() / ".extract-XXXXXX").string();
    // Created in the target's own directory, so that the rename below stays within one file
    // system.
    Descriptor out(::mkostemp(temp_name.data(), O_CLOEXEC));
    if (out.get() < 0) throw std::system_error(errno, std::generic_category(), target.string());
    std::uint64_t written = 0;
    for (;;) {
      const zip_int64_t n = zip_fread(entry.get(), buffer.data(), buffer.size());
      if (n < 0) throw std::runtime_error(info.name + ": " + zip_file_strerror(entry.get()));
      if (n == 0) break;
      written += static_cast<std::uint64_t>(n);
      total += static_cast<std::uint64_t>(n);
      // Both limits are tested before the block is written, so the excess never reaches the disk.
      if (total > limits.max_total_bytes) {
        throw TooLarge("ZIP archive expands to more than " +
                       std::to_string(limits.max_total_bytes) + " bytes");
      }
      if (written > info.size) {
        throw TooLarge("ZIP entry " + info.name + " holds more data than it declares");
      }
      write_all(out.get(), buffer.data(), static_cast<std::size_t>(n), target);
    }
    // Closed before the rename, so that a write error reported only at close throws while the
    // target is still untouched.
    out.close_or_throw(target);
    if (::rename(temp_name.c_str(), target.c_str()) != 0) {
      // Saved because unlink may change errno.
      const int error = errno;
      ::unlink(temp_name.c_str());
      throw std::system_error(error, std::generic_category(), target.string());
    }
  }
}

}  // namespace verquill::ingestion
