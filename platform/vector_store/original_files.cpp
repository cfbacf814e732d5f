/*
 * Keeps byte strings as files named by their SHA-256, spread over 256 shard directories by the
 * first two hex digits. Bytes go first to a locked file in the staging directory, are synced
 * there, then renamed into their shard, whose directory is synced last. Staging can thus run ahead
 * of publishing, which mostly just renames. Writers and sweep() coordinate through file locks and
 * the file system alone; the methods share no changing state in memory.
 */
#include "vector_store/original_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <set>
#include <thread>

#include "vector_store/write_rules.h"

namespace platform::vectors {
namespace {

[[noreturn]] void fail(const std::string& what, int error) {
  throw StoreError("vector store: originals: " + what + ": " + std::strerror(error));
}

// An open file descriptor, closed with its owner.
class Descriptor {
 public:
  explicit Descriptor(int fd) : fd_(fd) {}
  // A negative descriptor comes from a failed open, so callers can wrap the result first and test
  // it afterwards.
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// A write may take only part of the bytes: if 4 of 10 are taken, the loop goes on with the other
// 6. Empty input succeeds without a write.
bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Makes the entries of `directory` (a rename or a new file in it) durable.
void sync_directory(const std::filesystem::path& directory) {
  const Descriptor fd(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 || ::fsync(fd.get()) != 0)
    fail("syncing " + directory.filename().string(), errno);
}

// Whether a file exists at `path` with `size` bytes.
bool present(const std::filesystem::path& path, std::size_t size) {
  struct stat st {};
  // Only the size is compared, the contents are not; read() checks those. A file of another size
  // counts as absent, so publishing replaces it.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         static_cast<std::size_t>(st.st_size) == size;
}

constexpr const char* STAGING = "staging";
// Files written or synced at once by one write.
constexpr std::size_t PARALLEL_SYNCS = 8;

// Runs work(0) ... work(n - 1), up to PARALLEL_SYNCS at once (the file system then commits their
// syncs together); the first failure is thrown once all have run.
void in_parallel(std::size_t n, const std::function<void(std::size_t)>& work) {
  // The caller is one of the threads: n = 3 gives two helpers, n = 20 gives seven. For n of 0 or 1
  // no thread is started.
  const std::size_t threads = std::min(n, PARALLEL_SYNCS);
  if (threads <= 1) {
    for (std::size_t i = 0; i < n; ++i) work(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  std::mutex mutex;
  std::exception_ptr failure;
  auto run = [&] {
    // The atomic counter gives each index to exactly one thread, and a thread goes on to further
    // indexes after a failure.
    for (std::size_t i; (i = next.fetch_add(1)) < n;) {
      try {
        work(i);
      } catch (...) {
        // An exception leaving a helper thread would end the process, so it is kept here for the
        // caller to throw.
        std::lock_guard lock(mutex);
        if (!failure) failure = std::current_exception();
      }
    }
  };
  {
    // Leaving this block joins the helpers, so `failure` can be read below without the mutex.
    std::vector<std::jthread> helpers;
    for (std::size_t t = 1; t < threads; ++t) helpers.emplace_back(run);
    run();
  }
  if (failure) std::rethrow_exception(failure);
}

}  // namespace

// A descriptor of -1 means that the path is no longer ours, after a rename or a lost name, and
// must not be unlinked.
OriginalFiles::Staged::~Staged() {
  if (fd_ < 0) return;
  ::unlink(path_.c_str());  // still locked: no sweep takes it meanwhile
  ::close(fd_);
}

OriginalFiles::OriginalFiles(std::filesystem::path directory)
    : directory_(std::move(directory)), staging_(directory_ / STAGING) {
  std::error_code error;
  std::filesystem::create_directories(staging_, error);
  if (error) fail("creating " + staging_.string(), error.value());
  // Every shard is made once, here, so that a write never has to make one (and sync the
  // directory that holds it) while it holds the writer lock.
  static constexpr char HEX[] = "0123456789abcdef";
  bool made = false;
  for (int shard = 0; shard < 256; ++shard) {
    // Two hex digits: shard 171 has 171 >> 4 = 10 and 171 & 15 = 11, hence "ab".
    const char name[] = {HEX[shard >> 4], HEX[shard & 15], '\0'};
    if (::mkdir((directory_ / name).c_str(), 0700) == 0) {
      made = true;
    } else if (errno != EEXIST) {
      fail("creating " + std::string(name), errno);
    }
  }
  if (made) sync_directory(directory_);
}

// Lower case only, as the shard names are. With no slash or dot possible, a name that passes stays
// inside its shard.
bool OriginalFiles::is_digest(std::string_view name) {
  return name.size() == 64 && name.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

std::filesystem::path OriginalFiles::path_of(const std::string& sha256) const {
  if (!is_digest(sha256)) throw StoreError("vector store: originals: not a digest: " + sha256);
  return directory_ / sha256.substr(0, 2) / sha256;
}

// Returns a complete, synced file that is still locked. On an exception the Staged object removes
// what was written.
OriginalFiles::Staged OriginalFiles::write_staged(const Original& original) const {
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string pattern = (staging_ / "o-XXXXXX").string();
    const int fd = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd < 0) fail("creating a staging file", errno);
    Staged staged(pattern, fd);
    if (::flock(fd, LOCK_EX) != 0) fail("locking a staging file", errno);
    // A sweep may have removed the file between its creation and the lock: start again.
    struct stat held {
    }, named{};
    if (::fstat(fd, &held) != 0 || ::stat(pattern.c_str(), &named) != 0 ||
        held.st_ino != named.st_ino || held.st_dev != named.st_dev) {
      ::close(std::exchange(staged.fd_, -1));  // the name may be another writer's by now
      continue;
    }
    if (!write_all(fd, original.bytes)) fail("writing a staging file", errno);
    // Must come before the rename: otherwise a crash could leave the final name on a file that
    // lacks its bytes.
    if (::fdatasync(fd) != 0) fail("syncing a staging file", errno);
    return staged;
  }
  throw StoreError("vector store: originals: staging files keep disappearing");
}

// Nullopt means the original is already in place and needs no staging.
std::optional<OriginalFiles::Staged> OriginalFiles::stage(const Original& original) const {
  if (present(path_of(original.sha256), original.bytes.size())) return std::nullopt;
  return write_staged(original);
}

// The result is sized beforehand and each call fills only its own slot, so no lock is needed. Slot
// i belongs to originals[i], as publish_all() expects. If one fails, the files staged by the
// others are removed with the vector.
std::vector<std::optional<OriginalFiles::Staged>> OriginalFiles::stage_all(
    const std::vector<const Original*>& originals) const {
  std::vector<std::optional<Staged>> staged(originals.size());
  in_parallel(originals.size(), [&](std::size_t i) {
    if (auto s = stage(*originals[i])) staged[i].emplace(std::move(*s));
  });
  return staged;
}

// The renames run one by one, then each shard is synced once: three files in "ab" cost one
// directory sync. A failure part way leaves the earlier renames in place.
void OriginalFiles::publish_all(const std::vector<const Original*>& originals,
                                std::vector<std::optional<Staged>>& staged) const {
  std::set<std::filesystem::path> shards;
  for (std::size_t i = 0; i < originals.size(); ++i) {
    if (auto shard = put_in_place(*originals[i], staged[i])) shards.insert(std::move(*shard));
  }
  const std::vector<std::filesystem::path> to_sync(shards.begin(), shards.end());
  in_parallel(to_sync.size(), [&](std::size_t i) { sync_directory(to_sync[i]); });
}

void OriginalFiles::publish(const Original& original, std::optional<Staged>& staged) const {
  if (auto shard = put_in_place(original, staged)) sync_directory(*shard);
}

// Returns the shard that the caller must sync, since the rename may not survive a crash before
// that; nullopt when nothing was renamed. For a duplicate in one batch, the second finds the first
// in place and drops its staged copy.
std::optional<std::filesystem::path> OriginalFiles::put_in_place(
    const Original& original, std::optional<Staged>& staged) const {
  const auto path = path_of(original.sha256);
  if (present(path, original.bytes.size())) {
    staged.reset();
    return std::nullopt;
  }
  // Nothing was staged because the file was present then; it has gone since, so it is written now.
  if (!staged) staged.emplace(write_staged(original));
  const auto shard = path.parent_path();
  if (::mkdir(shard.c_str(), 0700) == 0) {
    sync_directory(directory_);
  } else if (errno != EEXIST) {
    fail("creating " + shard.filename().string(), errno);
  }
  // Replaces a file of the wrong size in one step. The lock is held until the file has left
  // staging, so a sweep cannot take it before.
  if (::rename(staged->path_.c_str(), path.c_str()) != 0) fail("renaming into place", errno);
  ::close(std::exchange(staged->fd_, -1));
  staged.reset();
  return shard;
}

// A file already gone counts as removed, so a repeated call succeeds; false means a malformed
// digest or a failed unlink.
bool OriginalFiles::remove(const std::string& sha256) const noexcept {
  if (!is_digest(sha256)) return false;
  const auto path = directory_ / sha256.substr(0, 2) / sha256;
  return ::unlink(path.c_str()) == 0 || errno == ENOENT;
}

// Nullopt only when the file does not exist; other failures throw, a content mismatch included.
std::optional<std::string> OriginalFiles::read(const std::string& sha256) const {
  const auto path = path_of(sha256);
  const Descriptor fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) {
    if (errno == ENOENT) return std::nullopt;
    fail("opening " + sha256, errno);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) fail("reading " + sha256, errno);
  std::string bytes(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::read(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("reading " + sha256, errno);
    // The file ended before the size fstat gave; the length check below rejects it.
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  if (done != bytes.size() || sha256_hex(bytes) != sha256) {
    throw StoreError("vector store: originals: the file of " + sha256 + " does not match its name");
  }
  return bytes;
}

// Returns how many files were removed. Files that cannot be opened or unlinked are passed over, to
// be tried by a later sweep.
std::size_t OriginalFiles::sweep(const std::function<bool(const std::string&)>& in_use) const {
  std::size_t removed = 0;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(staging_, error)) {
    const Descriptor fd(::open(entry.path().c_str(), O_RDONLY | O_CLOEXEC));
    // Locked: its writer is still at work.
    if (fd.get() < 0 || ::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) continue;
    // Unlinked while the lock is held: a writer waiting for it in write_staged() then finds its
    // name gone and starts again.
    removed += ::unlink(entry.path().c_str()) == 0;
  }
  for (const auto& shard : std::filesystem::directory_iterator(directory_, error)) {
    const std::string prefix = shard.path().filename().string();
    // Passes over the staging directory, whose name is longer than two characters.
    if (prefix.size() != 2 || !shard.is_directory()) continue;
    for (const auto& entry : std::filesystem::directory_iterator(shard.path(), error)) {
      const std::string name = entry.path().filename().string();
      // Files in shards carry no lock, so `in_use` alone protects them: it must also answer true
      // for an original just published. Names that are no digest, or lie in the wrong shard, are
      // left alone.
      if (!is_digest(name) || !name.starts_with(prefix) || in_use(name)) continue;
      removed += ::unlink(entry.path().c_str()) == 0;
    }
  }
  return removed;
}

}  // namespace platform::vectors
