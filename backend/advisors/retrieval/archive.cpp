#include "backend/advisors/retrieval/archive.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <deque>
#include <filesystem>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/advisors/advisors.h"
#include "backend/advisors/retrieval/extraction.h"
#include "backend/advisors/retrieval/ingest_support.h"
#include "backend/advisors/retrieval/text_decoding.h"
#include "backend/advisors/retrieval/zip_archive.h"
#include "backend/common/thread_pool.h"
#include "backend/core/errors.h"
#include "backend/core/identifiers.h"
#include "backend/core/jobs.h"
#include "backend/core/storage.h"
#include "backend/logging.h"
#include "backend/settings.h"
#include "text_splitter/recursive_splitter.h"

namespace verquill::advisors::retrieval {

using platform::http::Arguments;
using platform::http::HttpError;
using platform::http::Json;
using platform::http::Reply;

namespace {

namespace fs = std::filesystem;
namespace storage = core::storage;
using common::chunking::Chunks;

// Chunks embedded by one request: documents are gathered until their chunks reach this.
constexpr std::size_t EMBED_BATCH_CHUNKS = 100;
// Files read and extracted ahead of the writes, so that memory stays bounded on a large archive.
constexpr std::size_t FILES_AHEAD = 64;
// Files extracted by one task at most.
constexpr std::size_t MAX_FILES_PER_TASK = 8;

// Threads that extract documents: every core, at least two.
std::size_t extraction_workers() {
  const std::size_t cores = std::thread::hardware_concurrency();
  return std::clamp<std::size_t>(cores, 2, 16);
}

// ---------------------------------------------------------------------------------------------
// The files of an archive

// True for a path inside the archive to leave out: one with a hidden component ("."-prefixed,
// which includes the ".DS_Store" files of macOS) or under "__MACOSX", where macOS puts the
// resource forks of the files it zips.
bool left_out(std::string_view path) {
  for (std::size_t pos = 0; pos <= path.size();) {
    const std::size_t end = std::min(path.find('/', pos), path.size());
    const std::string_view component = path.substr(pos, end - pos);
    if ((!component.empty() && component.front() == '.') || component == "__MACOSX") return true;
    pos = end + 1;
  }
  return false;
}

// The archive, read where it lies by the extraction workers one read at a time (inflating is
// quick beside extracting text); the archive is opened once, as every opening reads its whole
// directory.
class ArchiveReader {
 public:
  explicit ArchiveReader(const fs::path& archive) : reader_(archive) {}

  // The documents of the archive: its file entries but those left out, sorted by path in code
  // point order (the byte order of UTF-8).
  std::vector<ZipFileEntry> documents() {
    std::vector<ZipFileEntry> files;
    std::lock_guard lock(mutex_);
    for (auto& entry : reader_.files(zip_limits())) {
      if (!left_out(entry.path)) files.push_back(std::move(entry));
    }
    std::sort(files.begin(), files.end(),
              [](const ZipFileEntry& a, const ZipFileEntry& b) { return a.path < b.path; });
    return files;
  }

  std::string read(const ZipFileEntry& entry) {
    std::lock_guard lock(mutex_);
    return reader_.read(entry);
  }

 private:
  std::mutex mutex_;
  ZipReader reader_;
};

// ---------------------------------------------------------------------------------------------
// One document's way through the ingestion

enum class Status { indexed, unchanged, skipped, failed };

const char* status_name(Status status) {
  switch (status) {
    case Status::indexed:
      return "indexed";
    case Status::unchanged:
      return "unchanged";
    case Status::skipped:
      return "skipped";
    case Status::failed:
      return "failed";
  }
  return "failed";
}

struct Document {
  std::string source;
  std::optional<std::string> format;  // none: the file could not be read as any format
  Status status = Status::failed;
  bool to_embed = false;  // extracted and changed: waits for its vectors and its write
  std::size_t chunks = 0;
  std::optional<std::string> detail;
  DocumentText text;
  Chunks prepared;
};

// What the extraction of one file gave: its documents in reading order.
struct ExtractedFile {
  std::size_t index = 0;
  std::vector<Document> documents;
};

// Why a source taken from the archive cannot name a document (the rules that sources sent by
// clients follow), or nullopt when it can.
std::optional<std::string> refused_source(const std::string& source) {
  try {
    core::identifiers::check_identifier("source", source,
                                        static_cast<std::size_t>(settings::get().MAX_ID_LENGTH));
    return std::nullopt;
  } catch (const core::identifiers::InvalidIdentifier& e) {
    return e.what();
  }
}

// The documents of one file, extracted, described and chunked, or why not.
ExtractedFile extract_file(const std::string& case_id, ArchiveReader& reader,
                           const StoredFingerprints& stored, const ZipFileEntry& file,
                           std::size_t index) {
  ExtractedFile out;
  out.index = index;
  auto refused = [&](Status status, std::string detail) {
    Document d;
    d.source = drop_invalid_utf8(file.path);  // shown in the reply, which is JSON
    d.status = status;
    d.detail = std::move(detail);
    out.documents.clear();
    out.documents.push_back(std::move(d));
  };
  if (auto why = refused_source(file.path)) {
    refused(Status::skipped, std::move(*why));
    return out;
  }
  try {
    for (auto& extracted : extract_documents(file.path, reader.read(file))) {
      Document& d = out.documents.emplace_back();
      d.source = drop_invalid_utf8(extracted.source);
      d.format = extracted.format;
      if (!extracted.failure.empty()) {
        d.status = Status::failed;
        d.detail = std::move(extracted.failure);
        continue;
      }
      if (auto why = refused_source(extracted.source)) {
        d.status = Status::skipped;
        d.detail = std::move(*why);
        continue;
      }
      if (platform::text::is_blank(extracted.text)) {
        d.status = Status::skipped;
        d.detail = "no text";
        continue;
      }
      d.text = describe_text(extracted.source, extracted.format, extracted.text);
      if (const auto it = stored.find(d.source);
          it != stored.end() && it->second.first == d.text.fingerprint) {
        d.status = Status::unchanged;
        d.chunks = it->second.second;
        continue;
      }
      d.prepared = storage::prepare_chunks(case_id, extracted.text, d.source);
      d.to_embed = true;
    }
  } catch (const core::DocumentUnsupported& e) {
    refused(Status::skipped, e.reason());
  } catch (const core::DocumentError& e) {
    refused(Status::failed, e.reason());
  } catch (...) {
    refused(Status::failed, logging::current_failure_message());
  }
  return out;
}

// Extracted files handed from the extraction workers to the ingestion's own thread, which takes
// them in the archive's order whatever order they were extracted in.
struct Handover {
  std::mutex mutex;
  std::condition_variable ready;
  std::map<std::size_t, ExtractedFile> files;  // by file index

  void put(std::vector<ExtractedFile> extracted) {
    {
      std::lock_guard lock(mutex);
      for (auto& file : extracted) {
        const std::size_t index = file.index;
        files.emplace(index, std::move(file));
      }
    }
    ready.notify_one();
  }
  ExtractedFile take(std::size_t index) {
    std::unique_lock lock(mutex);
    ready.wait(lock, [&] { return files.count(index) > 0; });
    auto node = files.extract(index);
    return std::move(node.mapped());
  }
};

using Progress = std::function<void(std::size_t done, std::size_t total, std::size_t chunks)>;

struct DocumentRef {
  std::size_t file;
  std::size_t document;
};

// Documents whose chunks one embedding request carries, then one write.
struct Group {
  std::vector<DocumentRef> members;
  VectorsFuture vectors;
};

// Indexes the files: extraction runs on a pool of its own, several files at once, ahead of the
// writes; the chunks of changed documents are gathered into groups embedded ahead on a second
// pool while extraction goes on; each group is written in one transaction as soon as its
// vectors are in. Unchanged and unreadable documents are settled without embedding. Stops
// before a write with core::CaseDeleted once the case is deleted, and with core::ServiceStopping
// once `stop` is requested.
class ArchiveIngestion {
 public:
  ArchiveIngestion(storage::CaseWriter& writer, std::shared_ptr<ArchiveReader> reader,
                   std::vector<ZipFileEntry> files, const std::stop_token& stop, Progress progress)
      : writer_(writer),
        reader_(std::move(reader)),
        stored_(std::make_shared<const StoredFingerprints>(stored_fingerprints(writer.case_id()))),
        files_(std::move(files)),
        stop_(stop),
        progress_(std::move(progress)),
        extracted_(files_.size()),
        remaining_(files_.size(), 0),
        handover_(std::make_shared<Handover>()) {}

  Json run() {
    const std::size_t total = files_.size();
    // The pools go before the members their work uses when this returns or throws: queued
    // work is dropped, running work ends first. The embedding pool is started with the first
    // group to embed, so an archive whose documents are all unchanged starts no such thread.
    std::optional<common::ThreadPool> embedding;
    common::ThreadPool extraction(extraction_workers());
    embedding_ = &embedding;
    // Files are extracted a few to a task, so that an archive of many small documents does not
    // pay a hand-over per file; a small archive still spreads over every worker.
    const std::size_t per_task =
        std::clamp<std::size_t>(total / (4 * extraction_workers()), 1, MAX_FILES_PER_TASK);
    std::size_t next = 0;
    auto submit_ahead = [&] {
      while (next < total && next < taken_ + FILES_AHEAD) {
        const std::size_t first = next;
        next = std::min(total, first + per_task);
        std::vector<ZipFileEntry> slice(files_.begin() + static_cast<std::ptrdiff_t>(first),
                                        files_.begin() + static_cast<std::ptrdiff_t>(next));
        if (!extraction.try_submit([handover = handover_, reader = reader_, stored = stored_,
                                    case_id = writer_.case_id(), slice = std::move(slice), first] {
              std::vector<ExtractedFile> extracted;
              extracted.reserve(slice.size());
              for (std::size_t i = 0; i < slice.size(); ++i) {
                extracted.push_back(extract_file(case_id, *reader, *stored, slice[i], first + i));
              }
              handover->put(std::move(extracted));
            })) {
          throw std::runtime_error("cannot queue the extraction of " + files_[first].path);
        }
      }
    };
    report();
    submit_ahead();
    while (taken_ < total) {
      ExtractedFile file = handover_->take(taken_);
      ++taken_;
      submit_ahead();
      accept(std::move(file));
      write_ready_groups(/*wait=*/groups_.size() > embed_workers());
    }
    if (!forming_.members.empty()) submit_forming();
    while (!groups_.empty()) write_ready_groups(/*wait=*/true);
    embedding_ = nullptr;
    return reply();
  }

 private:
  Document& at(const DocumentRef& ref) { return extracted_[ref.file]->documents[ref.document]; }

  // Takes a file's documents in: settled ones are counted, changed ones join the forming group.
  void accept(ExtractedFile file) {
    const std::size_t index = file.index;
    extracted_[index] = std::move(file);
    auto& documents = extracted_[index]->documents;
    for (std::size_t i = 0; i < documents.size(); ++i) {
      Document& d = documents[i];
      if (d.to_embed && !d.prepared.documents.empty()) {
        ++remaining_[index];
        forming_.members.push_back({index, i});
        forming_chunks_ += d.prepared.documents.size();
      } else if (d.to_embed) {
        d.to_embed = false;
        d.status = Status::skipped;
        d.detail = "no text";
      } else if (d.status == Status::unchanged) {
        chunks_ += d.chunks;
      }
    }
    if (remaining_[index] == 0) ++done_;
    if (forming_chunks_ >= EMBED_BATCH_CHUNKS) submit_forming();
    report();
  }

  void submit_forming() {
    std::vector<std::string> texts;
    texts.reserve(forming_chunks_);
    for (const auto& ref : forming_.members) {
      for (const auto& chunk : at(ref).prepared.documents) texts.push_back(chunk);
    }
    if (!*embedding_) embedding_->emplace(embed_workers());
    forming_.vectors = embed_on(**embedding_, std::move(texts));
    groups_.push_back(std::move(forming_));
    forming_ = Group{};
    forming_chunks_ = 0;
  }

  // Writes the groups at the head whose vectors are in; with `wait`, waits for the first.
  void write_ready_groups(bool wait) {
    while (!groups_.empty()) {
      Group& group = groups_.front();
      if (!wait && group.vectors.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        return;
      }
      wait = false;
      core::throw_if_stopping(stop_);
      write(group);
      groups_.pop_front();
      report();
    }
  }

  void write(Group& group) {
    try {
      const auto vectors = group.vectors.get();
      std::vector<storage::CaseWriter::Document> documents;
      documents.reserve(group.members.size());
      std::size_t position = 0;
      for (const auto& ref : group.members) {
        Document& d = at(ref);
        auto& w = documents.emplace_back();
        w.source = d.source;
        w.format = d.text.format;
        w.sha256 = d.text.sha256;
        w.fingerprint = d.text.fingerprint;
        w.characters = d.text.characters;
        const std::size_t count = d.prepared.documents.size();
        w.chunks = std::move(d.prepared);
        w.vectors.assign(vectors->begin() + static_cast<std::ptrdiff_t>(position),
                         vectors->begin() + static_cast<std::ptrdiff_t>(position + count));
        position += count;
        d.chunks = count;
      }
      writer_.write_documents(documents);
      for (const auto& ref : group.members) {
        Document& d = at(ref);
        d.status = Status::indexed;
        chunks_ += d.chunks;
      }
      logging::app().info("Indexed {} documents of an archive for case {}: {} chunks so far",
                          group.members.size(), writer_.case_id(), chunks_);
    } catch (const core::DomainError&) {
      throw;
    } catch (...) {
      const std::string failure = logging::current_failure_message();
      logging::app().warn("Documents of an archive for case {} not indexed: {}", writer_.case_id(),
                          failure);
      for (const auto& ref : group.members) {
        Document& d = at(ref);
        d.status = Status::failed;
        d.chunks = 0;
        d.detail = failure;
      }
    }
    for (const auto& ref : group.members) {
      at(ref).to_embed = false;
      if (--remaining_[ref.file] == 0) ++done_;
    }
  }

  void report() {
    if (progress_) progress_(done_, files_.size(), chunks_);
  }

  Json reply() const {
    Json documents = Json::array();
    std::size_t indexed = 0;
    for (const auto& file : extracted_) {
      for (const auto& d : file->documents) {
        Json entry;
        entry["source"] = d.source;
        entry["format"] = d.format ? Json(*d.format) : Json(nullptr);
        entry["status"] = status_name(d.status);
        entry["chunks"] = d.chunks;
        entry["detail"] = d.detail ? Json(*d.detail) : Json(nullptr);
        documents.push_back(std::move(entry));
        if (d.status == Status::indexed || d.status == Status::unchanged) ++indexed;
      }
    }
    Json out;
    out["message"] = "Archive indexed";
    out["case_id"] = writer_.case_id();
    out["files_indexed"] = indexed;
    out["total_chunks"] = chunks_;
    out["documents"] = std::move(documents);
    return out;
  }

  storage::CaseWriter& writer_;
  const std::shared_ptr<ArchiveReader> reader_;             // shared with the extraction tasks
  const std::shared_ptr<const StoredFingerprints> stored_;  // likewise
  const std::vector<ZipFileEntry> files_;
  const std::stop_token stop_;
  const Progress progress_;
  std::vector<std::optional<ExtractedFile>> extracted_;  // by file index, once taken in
  std::vector<std::size_t> remaining_;  // per file: its documents still waiting for a write
  std::shared_ptr<Handover> handover_;  // shared with the extraction tasks
  std::optional<common::ThreadPool>* embedding_ = nullptr;  // run()'s, while it runs
  Group forming_;
  std::size_t forming_chunks_ = 0;
  std::deque<Group> groups_;  // embedding ahead, in the order they will be written
  std::size_t taken_ = 0;     // files taken in from the extraction
  std::size_t done_ = 0;      // files whose every document is settled
  std::size_t chunks_ = 0;    // chunks of the documents indexed or unchanged
};

// ---------------------------------------------------------------------------------------------
// Uploads

// An uploaded archive kept for its ingestion, with the write session that began with the
// request (a deletion of the case from then on wins over its writes).
struct ArchiveUpload {
  ArchiveUpload(std::string case_id, const fs::path& scratch_dir)
      : writer(std::move(case_id)), temp(scratch_dir) {}

  storage::CaseWriter writer;
  TemporaryDirectory temp;
  fs::path saved;
  std::string filename;
};

// Keeps the upload beyond the request. With `check`, checks now that it is a ZIP archive within
// the limits (413 past a limit, core::DocumentUnreadable when it is not a ZIP archive), as
// index_archive does when it begins.
std::shared_ptr<ArchiveUpload> keep_archive(const std::string& case_id,
                                            const platform::http::UploadedFile& upload,
                                            const fs::path& scratch_dir, bool check) {
  auto kept = std::make_shared<ArchiveUpload>(case_id, scratch_dir);
  kept->filename = upload.filename.empty() ? std::string("archive") : upload.filename;
  kept->saved = kept->temp.path() / "upload.zip";
  keep_upload(upload, kept->saved);
  if (!check) return kept;
  try {
    check_zip(kept->saved, zip_limits());
  } catch (const HttpError&) {
    throw;
  } catch (const std::exception& e) {
    throw core::DocumentUnreadable(kept->filename, std::string("not a ZIP archive: ") + e.what());
  }
  return kept;
}

Json index_archive(ArchiveUpload& upload, const std::stop_token& stop, Progress progress) {
  std::shared_ptr<ArchiveReader> reader;
  std::vector<ZipFileEntry> files;
  try {
    reader = std::make_shared<ArchiveReader>(upload.saved);
    files = reader->documents();
  } catch (const HttpError&) {
    throw;
  } catch (const std::exception& e) {
    throw core::DocumentUnreadable(upload.filename, std::string("not a ZIP archive: ") + e.what());
  }
  logging::app().info("Archive {} for case {}: {} documents", upload.filename,
                      upload.writer.case_id(), files.size());
  return ArchiveIngestion(upload.writer, std::move(reader), std::move(files), stop,
                          std::move(progress))
      .run();
}

// Runs `work`, letting HTTP and domain errors through; any other failure is logged with its
// trace and answered with 500 "Failed to process archive: {message}".
template <class Work>
auto or_failure(const char* handler, Work&& work) {
  try {
    return work();
  } catch (const HttpError&) {
    throw;
  } catch (const core::DomainError&) {
    throw;
  } catch (...) {
    const std::string message = logging::current_failure_message();
    logging::log_failure(logging::app(), std::string("Error in ") + handler + ": " + message);
    throw HttpError(500, "Failed to process archive: " + message);
  }
}

std::string progress_text(std::size_t done, std::size_t total, std::size_t chunks) {
  return "Indexed " + std::to_string(done) + "/" + std::to_string(total) + " documents, " +
         std::to_string(chunks) + " chunks\u2026";
}

// Milliseconds since the epoch as ISO 8601 UTC: "2024-05-01T12:34:56.789Z".
std::string iso8601_utc(std::int64_t ms) {
  const std::time_t seconds = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&seconds, &tm);
  char text[40];
  const std::size_t n = std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(text + n, sizeof text - n, ".%03dZ", static_cast<int>(ms % 1000));
  return text;
}

}  // namespace

platform::http::Handler store_archive(const core::Services& services) {
  return [scratch_dir = services.scratch_dir, stop = services.stopping](const Arguments& args) {
    const std::string& case_id = args.text("case_id");
    const auto& upload = args.file("archive");
    return or_failure("store_archive", [&] {
      auto kept = keep_archive(case_id, upload, scratch_dir, /*check=*/false);
      return Reply::json(index_archive(*kept, stop, {}));
    });
  };
}

platform::http::Handler start_archive(const core::Services& services) {
  return [&jobs = services.jobs, scratch_dir = services.scratch_dir,
          stop = services.stopping](const Arguments& args) {
    const std::string& case_id = args.text("case_id");
    const auto& upload = args.file("archive");
    auto kept = or_failure("start_archive", [&] {
      return keep_archive(case_id, upload, scratch_dir, /*check=*/true);
    });
    const std::string job_id = jobs.start([kept, stop](const std::string& id) {
      core::jobs::update_job_progress(id, "Extracting the archive\u2026");
      try {
        Json result = index_archive(
            *kept, stop, [&id](std::size_t done, std::size_t total, std::size_t chunks) {
              core::jobs::update_job_progress(id, progress_text(done, total, chunks));
            });
        core::jobs::complete_job(id, std::move(result));
        logging::app().info("Job {} (archive) completed for case {}", id, kept->writer.case_id());
      } catch (const HttpError& error) {
        core::jobs::fail_job(id, error.detail());
        logging::app().warn("Job {} (archive) failed: {}", id, error.detail());
      } catch (const core::DomainError&) {
        throw;  // the executor fails the job with its message
      } catch (...) {
        const std::string message = logging::current_failure_message();
        core::jobs::fail_job(id, "Failed to process archive: " + message);
        logging::log_failure(logging::app(), "Job " + id + " (archive) failed: " + message);
      }
    });
    logging::app().info("Started background archive job {} for case {}", job_id, case_id);
    return Reply::json(pending_job_reply(job_id));
  };
}

Reply list_case_documents(const Arguments& args) {
  const std::string& case_id = args.text("case_id");
  Json documents = Json::array();
  for (const auto& d : storage::list_documents(case_id)) {
    Json entry;
    entry["source"] = d.source;
    entry["format"] = d.format;
    entry["chunks"] = d.chunks;
    entry["characters"] = d.characters;
    entry["sha256"] = d.sha256;
    entry["ingested_at"] = iso8601_utc(d.ingested_at_ms);
    documents.push_back(std::move(entry));
  }
  Json out;
  out["case_id"] = case_id;
  out["documents"] = std::move(documents);
  return Reply::json(std::move(out));
}

Reply delete_case_document(const Arguments& args) {
  const std::string& case_id = args.text("case_id");
  const std::string& source = args.text("source");
  const std::size_t chunks = storage::delete_document(case_id, source);
  Json out;
  out["message"] = "Document deleted";
  out["case_id"] = case_id;
  out["source"] = source;
  out["chunks"] = chunks;
  return Reply::json(std::move(out));
}

}  // namespace verquill::advisors::retrieval
