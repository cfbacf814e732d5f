#pragma once
// What the bulk ingestions (a ZIP of texts, an archive of documents) share: their temporary
// directory, uploaded and extracted files, embeddings made ahead on a pool, and a document's
// text described by its digests.
//
// Thread safety: free functions may be called from any thread; a TemporaryDirectory belongs to
// one operation.
#include <cstddef>
#include <filesystem>
#include <future>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/advisors/retrieval/zip_archive.h"
#include "backend/common/embeddings.h"
#include "backend/common/thread_pool.h"
#include "http/routes.h"

namespace verquill::advisors::retrieval {

// Embedding requests that a bulk ingestion keeps in flight ahead of its writes, unless
// INGEST_EMBED_WORKERS says otherwise (1: one request at a time).
constexpr std::size_t DEFAULT_EMBED_WORKERS = 16;
std::size_t embed_workers();

// The ZIP_MAX_* settings as limits.
ZipLimits zip_limits();

// A fresh "verquill-zip-XXXXXX" directory inside `parent`, removed with its contents when the
// object goes.
class TemporaryDirectory {
 public:
  explicit TemporaryDirectory(const std::filesystem::path& parent);
  ~TemporaryDirectory();
  TemporaryDirectory(const TemporaryDirectory&) = delete;
  TemporaryDirectory& operator=(const TemporaryDirectory&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_whole_file(const std::filesystem::path& path);

// Moves an upload's temporary file to `path` (copies it when the two lie on different file
// systems).
void keep_upload(const platform::http::UploadedFile& upload, const std::filesystem::path& path);

// The last component of a client's file name: the text after its last slash or backslash.
std::string final_component(const std::string& filename);

using VectorsFuture = std::shared_future<std::shared_ptr<const common::embeddings::Vectors>>;

// Embeds `texts` on the pool; the future of their vectors. When the pool goes before the work
// started, the future holds a broken promise.
VectorsFuture embed_on(common::ThreadPool& pool, std::vector<std::string> texts);

// A document's text described by its digests, before it is chunked.
struct DocumentText {
  std::string source;
  std::string format;
  std::string sha256;
  std::string fingerprint;
  std::size_t characters = 0;
};

DocumentText describe_text(std::string source, std::string format, const std::string& text);

// The fingerprint and chunk count stored for each of the case's documents, by source; empty when
// the case has no collection. Read once when an ingestion begins.
using StoredFingerprints = std::map<std::string, std::pair<std::string, std::size_t>>;
StoredFingerprints stored_fingerprints(const std::string& case_id);

}  // namespace verquill::advisors::retrieval
