// The embedded store's originals (the files documents came from) as files in one directory,
// named by their SHA-256 and kept once however many documents use them:
//   <directory>/ab/abcdef...   an original, its name the 64 hex digits of its SHA-256
//   <directory>/staging/       originals being written, each locked (flock) by its writer
// A file appears in place only by a rename, once its bytes are synced, so a file in place is
// always whole. The database decides which originals are in use; this module only keeps the
// files, and leaves to its owner when to publish and remove them: both under the database's
// writer lock, so that a removal never races a write of the same original.
//
// Thread safety: any number of threads (and processes) may use one directory at once; stage()
// and read() need no lock; publish(), remove() and sweep() must run under the writer lock.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vector_store/vector_store.h"

namespace platform::vectors {

class OriginalFiles {
 public:
  // Creates the directory (and its staging directory) when absent.
  explicit OriginalFiles(std::filesystem::path directory);

  // An original written to a staging file and synced, not yet in place. Locked while it lives,
  // so that sweep() leaves it alone; removed unless published.
  class Staged {
   public:
    Staged(std::filesystem::path path, int fd) : path_(std::move(path)), fd_(fd) {}
    ~Staged();
    Staged(Staged&& other) noexcept
        : path_(std::move(other.path_)), fd_(std::exchange(other.fd_, -1)) {}
    Staged& operator=(Staged&&) = delete;
    Staged(const Staged&) = delete;
    Staged& operator=(const Staged&) = delete;

   private:
    friend class OriginalFiles;
    std::filesystem::path path_;
    int fd_ = -1;  // -1 once published
  };

  // Outside the writer lock: the original written to a staging file, or nullopt when it is in
  // place already (publish() then checks again). StoreError when it cannot be written.
  std::optional<Staged> stage(const Original& original) const;

  // Under the writer lock, before the transaction that refers to the original commits: makes
  // its file present and durable, from `staged` or, when it was not staged (or its file has gone
  // since), written now. StoreError when it cannot be.
  void publish(const Original& original, std::optional<Staged>& staged) const;

  // stage() of each original, several written and synced at once; in the order given.
  std::vector<std::optional<Staged>> stage_all(const std::vector<const Original*>& originals) const;

  // publish() of each original (`staged` as stage_all() gave it), the directories they are
  // renamed into synced together, several at once, once all are in place.
  void publish_all(const std::vector<const Original*>& originals,
                   std::vector<std::optional<Staged>>& staged) const;

  // Under the writer lock, after the commit that left the original unused: removes its file.
  // False when it could not be removed (it is then left for sweep()).
  bool remove(const std::string& sha256) const noexcept;

  // The original's bytes, checked against its name; nullopt when there is no such file.
  // StoreError when it cannot be read or does not match its name.
  std::optional<std::string> read(const std::string& sha256) const;

  // Under the writer lock: removes every original for which `in_use` is false and every staging
  // file whose writer is gone; the number of files removed.
  std::size_t sweep(const std::function<bool(const std::string& sha256)>& in_use) const;

  // Whether `name` is a well-formed SHA-256 in hex (64 lower-case hex digits), the only names
  // this module makes paths of.
  static bool is_digest(std::string_view name);

 private:
  std::filesystem::path path_of(const std::string& sha256) const;
  // publish() but for the sync: the directory to sync once the original is in place, or nullopt
  // when it was in place already.
  std::optional<std::filesystem::path> put_in_place(const Original& original,
                                                    std::optional<Staged>& staged) const;
  Staged write_staged(const Original& original) const;

  const std::filesystem::path directory_;
  const std::filesystem::path staging_;
};

}  // namespace platform::vectors
