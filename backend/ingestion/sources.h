#pragma once
// Where documents come from: the sources that the pipeline (pipeline.h) takes in, and the
// uploads and temporary directories they are read from.
//
//   documents_of_upload  an uploaded document: the file's text and, for an e-mail, each
//                        attachment's (line ends kept as sent)
//   DocumentsInHand      documents read already (an upload, a text field): one file (in
//                        pipeline.h)
//   ZipOfTexts           the ".txt" files directly inside the top-level "text/" folder of an
//                        extracted ZIP, in name order, each under its file name
//   Archive              every document of a ZIP of any layout, read where it lies, each under
//                        its confined path inside the archive
//
// Thread safety: read() of ZipOfTexts and Archive may be called from several threads at once;
// a TemporaryDirectory belongs to one operation.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "backend/ingestion/extraction.h"
#include "backend/ingestion/pipeline.h"
#include "backend/ingestion/zip_archive.h"
#include "http/routes.h"

namespace verquill::settings {
struct Settings;
}

namespace verquill::ingestion {

// The ZIP_MAX_* settings as limits.
ZipLimits zip_limits(const settings::Settings& settings);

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

// The documents of the uploaded file `upload`, stored under `source`. Throws
// core::UnreadableDocument naming the file and the reason when the file itself cannot be read.
std::vector<SourceDocument> documents_of_upload(const TextExtractor& extractor,
                                                const platform::http::UploadedFile& upload,
                                                const std::string& source);

class ZipOfTexts final : public DocumentSource {
 public:
  // The ".txt" files directly inside `text_dir` (case-sensitive extension), sorted by code point.
  ZipOfTexts(const TextExtractor& extractor, const std::filesystem::path& text_dir);
  std::size_t size() const override { return files_.size(); }
  std::string name(std::size_t index) const override;
  std::uint64_t size_hint(std::size_t index) const override { return sizes_[index]; }
  std::vector<SourceDocument> read(std::size_t index) const override;
  std::size_t parallelism() const override { return SIZE_MAX; }

  // Throws core::TooLarge when the files make more than `max_chunks` chunks together. Counts
  // before anything is embedded, one file at a time, keeping no chunk; files that cannot be read
  // count for nothing here. core::ServiceStopping once `stop` is requested.
  void check_chunk_count(const common::chunking::Chunker& chunker, std::uint64_t max_chunks,
                         const std::stop_token& stop) const;

 private:
  const TextExtractor& extractor_;
  std::vector<std::filesystem::path> files_;
  std::vector<std::uint64_t> sizes_;
};

class Archive final : public DocumentSource {
 public:
  // Opens the archive and reads its directory, after the checks of check_zip (core::TooLarge
  // past a limit, std::runtime_error when it is not a ZIP archive). Its documents: the file
  // entries, hidden ones (a component starting with ".") and those under "__MACOSX" left out,
  // sorted by path in code point order.
  Archive(const TextExtractor& extractor, const std::filesystem::path& archive,
          const ZipLimits& limits);
  std::size_t size() const override { return entries_.size(); }
  std::string name(std::size_t index) const override { return entries_[index].path; }
  std::uint64_t size_hint(std::size_t index) const override { return entries_[index].size; }
  std::vector<SourceDocument> read(std::size_t index) const override;
  std::size_t parallelism() const override { return SIZE_MAX; }

 private:
  const TextExtractor& extractor_;
  // Read one entry at a time (inflating is quick beside extracting text); the archive is opened
  // once, as every opening reads its whole directory.
  mutable std::mutex mutex_;
  std::unique_ptr<ZipReader> reader_;
  std::vector<ZipFileEntry> entries_;
};

// True for a path inside an archive to leave out: one with a hidden component ("."-prefixed,
// which includes the ".DS_Store" files of macOS) or under "__MACOSX", where macOS puts the
// resource forks of the files it zips.
bool left_out_of_archive(std::string_view path);

}  // namespace verquill::ingestion
