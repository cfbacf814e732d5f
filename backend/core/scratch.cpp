#include "backend/core/scratch.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

namespace verquill::core {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view RUN_PREFIX = "verquill-run-";
constexpr std::string_view LEGACY_PREFIXES[] = {"verquill-zip-", "verquill-upload-"};

bool starts_with(const std::string& name, std::string_view prefix) {
  return name.compare(0, prefix.size(), prefix) == 0;
}

// A directory descriptor, closed when it goes.
class Descriptor {
 public:
  explicit Descriptor(const fs::path& path)
      : fd_(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {}
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// Removes `dir` when no running process holds its lock. The lock is held while removing, so a
// process that creates a directory of the same name meanwhile sees it gone (see the
// constructor).
bool remove_if_abandoned(const fs::path& dir) {
  Descriptor fd(dir);
  if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;
  std::error_code ec;
  fs::remove_all(dir, ec);
  return !ec;
}

}  // namespace

std::size_t remove_stale_scratch(const fs::path& temp_root, fs::file_time_type started) {
  std::size_t removed = 0;
  std::error_code ec;
  for (fs::directory_iterator it(temp_root, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    std::error_code entry_ec;
    if (starts_with(name, RUN_PREFIX)) {
      if (it->is_directory(entry_ec) && !it->is_symlink(entry_ec) &&
          remove_if_abandoned(it->path())) {
        ++removed;
      }
      continue;
    }
    for (const auto prefix : LEGACY_PREFIXES) {
      if (!starts_with(name, prefix)) continue;
      const auto modified =
          fs::symlink_status(it->path(), entry_ec).type() == fs::file_type::symlink
              ? fs::file_time_type::max()
              : fs::last_write_time(it->path(), entry_ec);
      if (!entry_ec && modified < started && fs::remove_all(it->path(), entry_ec) > 0 &&
          !entry_ec) {
        ++removed;
      }
    }
  }
  return removed;
}

ScratchDirectory::ScratchDirectory(const fs::path& temp_root) {
  stale_removed_ = remove_stale_scratch(temp_root, fs::file_time_type::clock::now());
  for (;;) {
    std::string pattern = (temp_root / (std::string(RUN_PREFIX) + "XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) {
      throw std::system_error(errno, std::generic_category(),
                              "cannot create the scratch directory in " + temp_root.string());
    }
    // Another process starting at the same moment may take it for abandoned and remove it
    // before the lock is ours, even before it is opened: then make another.
    Descriptor fd{fs::path(pattern)};
    if (fd.get() < 0 && errno == ENOENT) continue;
    if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX) != 0) {
      throw std::system_error(errno, std::generic_category(),
                              "cannot lock the scratch directory " + pattern);
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) == 0 && info.st_nlink > 0) {
      path_ = pattern;
      lock_fd_ = fd.release();
      return;
    }
  }
}

ScratchDirectory::~ScratchDirectory() {
  std::error_code ignored;
  fs::remove_all(path_, ignored);
  ::close(lock_fd_);
}

}  // namespace verquill::core
