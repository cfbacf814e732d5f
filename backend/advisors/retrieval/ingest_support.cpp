/*
 * Supplies ingestion with its settings, its file handling and its bridge to the embedding and
 * storage code. An upload is moved into a TemporaryDirectory that lives as long as the request's
 * work on it. Texts are then described, compared with the stored fingerprints and embedded on a
 * pool, whose results come back through shared futures.
 */
#include "backend/advisors/retrieval/ingest_support.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "backend/core/errors.h"
#include "backend/core/storage.h"
#include "backend/settings.h"
#include "text_splitter/utf8.h"

namespace verquill::advisors::retrieval {

namespace fs = std::filesystem;
using common::embeddings::Vectors;

std::size_t embed_workers() {
  // The environment is read once, on the first call, and later changes have no effect. A value of
  // 0 or -3 gives one worker; one that cannot be parsed gives the default.
  static const std::size_t workers = [] {
    const char* value = std::getenv("INGEST_EMBED_WORKERS");
    if (!value) return DEFAULT_EMBED_WORKERS;
    try {
      const auto n = settings::parse_integer("INGEST_EMBED_WORKERS", value);
      return n >= 1 ? static_cast<std::size_t>(n) : std::size_t{1};
    } catch (const std::exception&) {
      return DEFAULT_EMBED_WORKERS;
    }
  }();
  return workers;
}

ZipLimits zip_limits() {
  const auto& s = settings::get();
  // Clamps before the cast, since -1 converted straight to an unsigned 64-bit value would become
  // an enormous limit.
  auto positive = [](std::int64_t v) { return v > 0 ? static_cast<std::uint64_t>(v) : 0; };
  return {positive(s.ZIP_MAX_TOTAL_BYTES), positive(s.ZIP_MAX_ENTRIES),
          positive(s.ZIP_MAX_COMPRESSION_RATIO)};
}

TemporaryDirectory::TemporaryDirectory(const fs::path& parent) {
  // mkdtemp replaces the X's in place with a unique suffix, so it needs a writable buffer, which
  // afterwards holds the real path.
  std::string pattern = (parent / "verquill-zip-XXXXXX").string();
  if (!::mkdtemp(pattern.data())) {
    throw std::system_error(errno, std::generic_category(), "cannot create a temporary directory");
  }
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  // The error_code overload keeps a failed removal from throwing out of the destructor, which
  // would end the process.
  std::error_code ignored;
  fs::remove_all(path_, ignored);
}

std::string read_whole_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
  std::string bytes;
  // The size only serves to reserve memory; the loop reads until end of file, so a wrong or
  // missing size does no harm.
  struct stat info {};
  if (::fstat(fd, &info) == 0 && info.st_size > 0) {
    bytes.reserve(static_cast<std::size_t>(info.st_size));
  }
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first because close() may overwrite errno.
      const int error = errno;
      ::close(fd);
      throw std::system_error(error, std::generic_category(), path.string());
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return bytes;
}

void keep_upload(const platform::http::UploadedFile& upload, const fs::path& path) {
  std::error_code ec;
  fs::rename(upload.path, path, ec);
  // A rename cannot cross file systems, so any failure falls back to a copy, which leaves the
  // uploaded file where it was.
  if (ec) fs::copy_file(upload.path, path, fs::copy_options::overwrite_existing);
}

std::string final_component(const std::string& filename) {
  // Both separators count on every platform: "a/b\c.zip" gives "c.zip".
  const auto cut = filename.find_last_of("/\\");
  return cut == std::string::npos ? filename : filename.substr(cut + 1);
}

VectorsFuture embed_on(common::ThreadPool& pool, std::vector<std::string> texts) {
  // A packaged_task is move-only; holding it by shared_ptr makes the queued lambda copyable. If
  // embed() throws, the exception is kept in the future and rethrown by get(), which is how
  // write_batch learns of it.
  auto task = std::make_shared<std::packaged_task<std::shared_ptr<const Vectors>()>>(
      [texts = std::move(texts)] {
        return std::make_shared<const Vectors>(
            common::embeddings::embedding_function().embed(texts));
      });
  // Shared because several files can have their chunks in one batch, each reading its own range of
  // the vectors.
  VectorsFuture future = task->get_future().share();
  if (!pool.try_submit([task] { (*task)(); })) {
    throw std::runtime_error("cannot queue an embedding request");
  }
  return future;
}

DocumentText describe_text(std::string source, std::string format, const std::string& text) {
  const auto digest = core::storage::document_fingerprint(text);
  // Counts code points, not bytes: a two-byte "é" adds one.
  return {std::move(source), std::move(format), digest.sha256, digest.fingerprint,
          platform::text::count_code_points(text)};
}

StoredFingerprints stored_fingerprints(const std::string& case_id) {
  StoredFingerprints out;
  try {
    for (auto& d : core::storage::list_documents(case_id)) {
      out.emplace(std::move(d.source), std::make_pair(std::move(d.fingerprint), d.chunks));
    }
  } catch (const core::CaseNotFound&) {
    // Nothing stored yet: every document is new.
  }
  return out;
}

}  // namespace verquill::advisors::retrieval
