/*
 * Turns single uploads, folders of extracted texts and whole ZIP archives into lists of
 * SourceDocument. ZipOfTexts and Archive settle their entries, order and sizes once in the
 * constructor; name, size_hint and read then use the same index into those fixed lists. A read
 * fetches the raw bytes, passes them to the TextExtractor and attaches them to the first document
 * that comes back. The extractor is held by reference, so it must outlive the source.
 */
#include "backend/ingestion/sources.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "backend/core/errors.h"
#include "backend/settings.h"
#include "text_splitter/utf8.h"

namespace verquill::ingestion {

namespace fs = std::filesystem;

ZipLimits zip_limits(const settings::Settings& s) {
  // A negative setting becomes 0 instead of wrapping: -1 cast directly would be
  // 18446744073709551615, in effect no limit. A limit of 0 is still enforced, so with
  // ZIP_MAX_ENTRIES at 0 a single entry is already too many.
  auto positive = [](std::int64_t v) { return v > 0 ? static_cast<std::uint64_t>(v) : 0; };
  return {positive(s.ZIP_MAX_TOTAL_BYTES), positive(s.ZIP_MAX_ENTRIES),
          positive(s.ZIP_MAX_COMPRESSION_RATIO)};
}

TemporaryDirectory::TemporaryDirectory(const fs::path& parent) {
  std::string pattern = (parent / "verquill-zip-XXXXXX").string();
  // mkdtemp overwrites the X's in this buffer, so the real name exists only after the call.
  if (!::mkdtemp(pattern.data())) {
    throw std::system_error(errno, std::generic_category(), "cannot create a temporary directory");
  }
  path_ = pattern;
}

TemporaryDirectory::~TemporaryDirectory() {
  std::error_code ignored;
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  fs::remove_all(path_, ignored);
}

std::string read_whole_file(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), path.string());
  std::string bytes;
  struct stat info {};
  // The size is only a hint for the reservation; the loop below reads until end of file, whatever
  // fstat said.
  if (::fstat(fd, &info) == 0 && info.st_size > 0) {
    bytes.reserve(static_cast<std::size_t>(info.st_size));
  }
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may change errno.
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
  // Any failed rename leads here, and the copy leaves the upload's temporary file in place. An
  // error of the copy itself is thrown.
  if (ec) fs::copy_file(upload.path, path, fs::copy_options::overwrite_existing);
}

std::string final_component(const std::string& filename) {
  const auto cut = filename.find_last_of("/\\");
  // "a/b\c.txt" gives "c.txt", and a name that ends in a separator gives an empty string.
  return cut == std::string::npos ? filename : filename.substr(cut + 1);
}

namespace {

// The documents of a file, the first of which (the file's own) gets the file's bytes as its
// original.
std::vector<SourceDocument> with_original(std::vector<SourceDocument> documents,
                                          std::string bytes) {
  // A first document that carries a problem keeps no original, and an empty list passes through
  // unchanged.
  if (!documents.empty() && documents.front().problem == SourceDocument::Problem::none) {
    documents.front().original = std::move(bytes);
  }
  return documents;
}

}  // namespace

std::vector<SourceDocument> documents_of_upload(const TextExtractor& extractor,
                                                const platform::http::UploadedFile& upload,
                                                const std::string& source) {
  try {
    std::string bytes = upload.read();
    auto documents = extractor.documents_of(source, bytes, LineEnds::keep);
    // The bytes are moved only here, after the extractor has finished with them.
    return with_original(std::move(documents), std::move(bytes));
  } catch (const core::DocumentError& e) {
    throw core::UnreadableDocument(upload.filename, e.reason());
  }
}

// ---------------------------------------------------------------------------------------------
// The text files of a ZIP

ZipOfTexts::ZipOfTexts(const TextExtractor& extractor, const fs::path& text_dir)
    : extractor_(extractor) {
  // symlink_status does not follow links, so a text_dir that is itself a link yields no files,
  // just as a missing one does.
  if (fs::is_directory(fs::symlink_status(text_dir))) {
    for (const auto& entry : fs::directory_iterator(text_dir)) {
      const std::string name = entry.path().filename().string();
      // The length test comes first so that size() - 4 cannot wrap below zero.
      if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".txt") == 0) {
        files_.push_back(entry.path());
      }
    }
  }
  // UTF-8 byte order is code point order.
  std::sort(files_.begin(), files_.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  // Filled after the sort, so that sizes_[i] belongs to files_[i].
  sizes_.reserve(files_.size());
  for (const auto& file : files_) {
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    // A file whose size cannot be read still gets an entry, 0, or later indexes would shift.
    sizes_.push_back(ec ? 0 : size);
  }
}

std::string ZipOfTexts::name(std::size_t index) const {
  return files_[index].filename().string();
}

std::vector<SourceDocument> ZipOfTexts::read(std::size_t index) const {
  std::string bytes = read_whole_file(files_[index]);
  std::vector<SourceDocument> documents;
  documents.push_back(extractor_.text_file(name(index), bytes));
  return with_original(std::move(documents), std::move(bytes));
}

void ZipOfTexts::check_chunk_count(const common::chunking::Chunker& chunker,
                                   std::uint64_t max_chunks, const std::stop_token& stop) const {
  std::uint64_t total = 0;
  for (const fs::path& path : files_) {
    core::throw_if_stopping(stop);
    std::string text;
    try {
      text = read_whole_file(path);
    } catch (const std::exception&) {
      continue;
    }
    // Decoded before counting, so the chunker sees text and not the raw bytes of the file.
    platform::text::decode_text_file_in_place(text);
    total += chunker.count_chunks(text);
    // Exactly max_chunks passes: with a limit of 100, files of 60 and 40 chunks are accepted, and
    // one more chunk throws without reading the remaining files.
    if (total > max_chunks) {
      throw core::TooLarge("ZIP archive makes more than " + std::to_string(max_chunks) + " chunks");
    }
  }
}

// ---------------------------------------------------------------------------------------------
// Archives

bool left_out_of_archive(std::string_view path) {
  for (std::size_t pos = 0; pos <= path.size();) {
    // Without a further slash, find returns npos and min clamps it to the path's end.
    // "docs/.git/config" yields "docs", then ".git", which returns true.
    const std::size_t end = std::min(path.find('/', pos), path.size());
    const std::string_view component = path.substr(pos, end - pos);
    if ((!component.empty() && component.front() == '.') || component == "__MACOSX") return true;
    pos = end + 1;
  }
  return false;
}

Archive::Archive(const TextExtractor& extractor, const fs::path& archive, const ZipLimits& limits)
    : extractor_(extractor), reader_(std::make_unique<ZipReader>(archive)) {
  for (auto& entry : reader_->files(limits)) {
    if (!left_out_of_archive(entry.path)) entries_.push_back(std::move(entry));
  }
  // Sorting is harmless to reading, as each entry carries its own index in the archive.
  std::sort(entries_.begin(), entries_.end(),
            [](const ZipFileEntry& a, const ZipFileEntry& b) { return a.path < b.path; });
}

std::vector<SourceDocument> Archive::read(std::size_t index) const {
  const ZipFileEntry& entry = entries_[index];
  auto refused = [&](SourceDocument::Problem problem, std::string detail) {
    SourceDocument d;
    d.source = platform::text::drop_invalid_utf8(entry.path);  // shown in the reply, which is JSON
    d.problem = problem;
    d.detail = std::move(detail);
    return std::vector<SourceDocument>{std::move(d)};
  };
  // Decided on the path alone, before any time is spent inflating the entry.
  if (auto why = extractor_.refused_source(entry.path)) {
    return refused(SourceDocument::Problem::skipped, std::move(*why));
  }
  try {
    std::string bytes;
    {
      // The lock covers only the ZipReader, which serves one thread at a time; text extraction
      // runs outside it and can overlap between threads.
      std::lock_guard lock(mutex_);
      bytes = reader_->read(entry);
    }
    auto documents = extractor_.documents_of(entry.path, bytes, LineEnds::normalise);
    return with_original(std::move(documents), std::move(bytes));
  } catch (const core::DocumentUnsupported& e) {
    // This handler stands first so that an unsupported document is reported as skipped, while
    // other document errors count as failed.
    return refused(SourceDocument::Problem::skipped, e.reason());
  } catch (const core::DocumentError& e) {
    return refused(SourceDocument::Problem::failed, e.reason());
  }
}

}  // namespace verquill::ingestion
