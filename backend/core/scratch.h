#pragma once
// The process's own scratch directory: "verquill-run-XXXXXX" inside the system's temporary
// directory, where uploads and extracted ZIP archives stay while a request uses them.
//
// The process holds an exclusive lock (flock) on its scratch directory for as long as it runs;
// the kernel drops the lock when the process ends, however it ends (kill -9 included). So, at
// start-up, every "verquill-run-*" directory whose lock can be taken was left behind by a process
// that is gone, and is removed with its contents; one whose lock is held belongs to a running
// service and is left alone. Entries named "verquill-zip-*" or "verquill-upload-*" directly in
// the temporary directory, where earlier versions put them, carry no lock: they are removed
// when last modified before this process started. Nothing else is touched.
//
// Thread safety: path() may be called from any thread; the object is made and destroyed by main.
#include <chrono>
#include <cstddef>
#include <filesystem>

namespace verquill::core {

class ScratchDirectory {
 public:
  // Removes what earlier processes left in `temp_root` (see above), then creates and locks a
  // fresh directory there. Throws std::system_error when it cannot.
  explicit ScratchDirectory(const std::filesystem::path& temp_root);
  // Removes the directory with everything in it.
  ~ScratchDirectory();
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;

  const std::filesystem::path& path() const { return path_; }
  // Entries of earlier processes removed at start-up.
  std::size_t stale_removed() const { return stale_removed_; }

 private:
  std::filesystem::path path_;
  int lock_fd_ = -1;
  std::size_t stale_removed_ = 0;
};

// Removes the stale entries of `temp_root` as ScratchDirectory does at start-up; `started` is
// the time this process started. The number removed.
std::size_t remove_stale_scratch(const std::filesystem::path& temp_root,
                                 std::filesystem::file_time_type started);

}  // namespace verquill::core
