#include "backend/advisors/retrieval/ingest.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/advisors/retrieval/document_text.h"
#include "backend/advisors/retrieval/ingest_support.h"
#include "backend/advisors/retrieval/text_decoding.h"
#include "backend/advisors/retrieval/zip_archive.h"
#include "backend/common/chunking.h"
#include "backend/common/embeddings.h"
#include "backend/common/thread_pool.h"
#include "backend/core/errors.h"
#include "backend/core/storage.h"
#include "backend/logging.h"
#include "backend/settings.h"
#include "text_splitter/utf8.h"

namespace verquill::advisors::retrieval {

using platform::http::Arguments;
using platform::http::HttpError;
using platform::http::Json;
using platform::http::Reply;

namespace {

namespace fs = std::filesystem;
namespace storage = core::storage;
using common::chunking::Chunks;
using common::embeddings::Vectors;

// The pending batch of a ZIP ingestion is written once it holds this many chunks or more.
constexpr std::size_t BATCH_SIZE = 100;

// Chunks read and chunked ahead of the write that will carry them, per embedding worker.
constexpr std::size_t READ_AHEAD_CHUNKS_PER_WORKER = 4 * BATCH_SIZE;
// The file taken in turn must never be one whose embedding batch is still being gathered.
static_assert(READ_AHEAD_CHUNKS_PER_WORKER > BATCH_SIZE);
// A text file of more bytes than UPSERT_PART_CHUNKS chunks can hold is not chunked ahead with
// the others: it is embedded and written on its own, in parts (see storage::store_document_text),
// so that its chunks and vectors are never all held at once. Either way makes the same chunks.
std::size_t large_file_bytes() {
  return storage::UPSERT_PART_CHUNKS *
         static_cast<std::size_t>(common::chunking::text_splitter().chunk_size());
}

// ---------------------------------------------------------------------------------------------
// Files of a ZIP of texts

bool ends_with_zip(const std::string& filename) {
  if (filename.size() < 4) return false;
  std::string tail = filename.substr(filename.size() - 4);
  for (char& c : tail) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return tail == ".zip";
}

std::string listing_of(const fs::path& directory) {
  std::string out = "[";
  bool first = true;
  for (const auto& entry : fs::directory_iterator(directory)) {
    if (!first) out += ", ";
    out.push_back('\'');
    out.append(entry.path().string());
    out.push_back('\'');
    first = false;
  }
  return out + "]";
}

// The entries directly inside `text_dir` whose names end in ".txt", sorted by code point.
std::vector<fs::path> text_files(const fs::path& text_dir) {
  std::vector<fs::path> files;
  if (!fs::is_directory(fs::symlink_status(text_dir))) return files;
  for (const auto& entry : fs::directory_iterator(text_dir)) {
    const std::string name = entry.path().filename().string();
    if (name.size() >= 4 && name.compare(name.size() - 4, 4, ".txt") == 0) {
      files.push_back(entry.path());
    }
  }
  // UTF-8 byte order is code point order.
  std::sort(files.begin(), files.end(),
            [](const fs::path& a, const fs::path& b) { return a.filename() < b.filename(); });
  return files;
}

// ---------------------------------------------------------------------------------------------
// Embedding ahead of the writes

// One text file, read and chunked ahead of its turn.
struct ReadFile {
  DocumentText document;
  std::optional<Chunks> chunks;  // none: reading or chunking failed
  std::string failure;           // the failure's message
  bool unchanged = false;        // stored already with the same fingerprint: nothing to embed
  // A file too long to chunk ahead whole: its text, stored on its own in parts at its turn.
  std::optional<std::string> large_text;
  VectorsFuture vectors;   // of the embedding batch that holds this file's chunks
  std::size_t offset = 0;  // where this file's vectors start in that batch
};

// The chunks of one file inside the pending batch, and where their vectors come from.
struct PendingPart {
  DocumentText document;
  std::size_t count = 0;
  VectorsFuture vectors;
  std::size_t offset = 0;
  bool embed_again = false;  // the embedding made ahead failed and that failure was reported
};

// The chunks gathered since the last successful write.
struct PendingBatch {
  Chunks chunks;
  std::vector<PendingPart> parts;

  std::size_t size() const { return chunks.documents.size(); }
  bool empty() const { return chunks.documents.empty(); }
  void append(ReadFile& file) {
    auto& c = *file.chunks;
    PendingPart part{file.document, c.documents.size(), file.vectors, file.offset, false};
    std::move(c.documents.begin(), c.documents.end(), std::back_inserter(chunks.documents));
    std::move(c.metadatas.begin(), c.metadatas.end(), std::back_inserter(chunks.metadatas));
    std::move(c.ids.begin(), c.ids.end(), std::back_inserter(chunks.ids));
    if (part.count > 0) parts.push_back(std::move(part));
  }
  void clear() {
    chunks = Chunks{};
    parts.clear();
  }
};

// Writes the pending batch, one document per file, in one transaction into the case
// collection, with the vectors embedded ahead. When an embedding made ahead failed, this write
// fails with that failure, as a write that embeds its own chunks would; a later write embeds
// those chunks anew.
std::size_t write_batch(storage::CaseWriter& writer, PendingBatch& batch) {
  Vectors vectors(batch.size());
  std::exception_ptr failure;
  std::vector<std::string> again_texts;
  std::vector<std::size_t> again_positions;
  std::size_t position = 0;
  for (auto& part : batch.parts) {
    if (!part.vectors.valid()) part.embed_again = true;
    if (!part.embed_again) {
      try {
        const auto& ready = *part.vectors.get();
        std::copy_n(ready.begin() + static_cast<std::ptrdiff_t>(part.offset), part.count,
                    vectors.begin() + static_cast<std::ptrdiff_t>(position));
      } catch (...) {
        if (!failure) failure = std::current_exception();
        part.embed_again = true;
      }
    } else {
      for (std::size_t i = 0; i < part.count; ++i) {
        again_texts.push_back(batch.chunks.documents[position + i]);
        again_positions.push_back(position + i);
      }
    }
    position += part.count;
  }
  if (failure) std::rethrow_exception(failure);
  if (!again_texts.empty()) {
    auto fresh = common::embeddings::embedding_function().embed(again_texts);
    for (std::size_t i = 0; i < again_positions.size(); ++i) {
      vectors[again_positions[i]] = std::move(fresh.at(i));
    }
  }
  std::vector<storage::CaseWriter::Document> documents;
  documents.reserve(batch.parts.size());
  position = 0;
  for (const auto& part : batch.parts) {
    auto& d = documents.emplace_back();
    d.source = part.document.source;
    d.format = part.document.format;
    d.sha256 = part.document.sha256;
    d.fingerprint = part.document.fingerprint;
    d.characters = part.document.characters;
    const auto from = static_cast<std::ptrdiff_t>(position);
    const auto to = static_cast<std::ptrdiff_t>(position + part.count);
    d.chunks.ids.assign(batch.chunks.ids.begin() + from, batch.chunks.ids.begin() + to);
    d.chunks.documents.assign(batch.chunks.documents.begin() + from,
                              batch.chunks.documents.begin() + to);
    d.chunks.metadatas.assign(batch.chunks.metadatas.begin() + from,
                              batch.chunks.metadatas.begin() + to);
    d.vectors.assign(std::make_move_iterator(vectors.begin() + from),
                     std::make_move_iterator(vectors.begin() + to));
    position += part.count;
  }
  writer.write_documents(documents);
  return batch.size();
}

struct ZipCounts {
  std::size_t files_indexed = 0;
  std::size_t total_chunks = 0;
};

// A text file's content: its bytes, invalid UTF-8 dropped and line endings made "\n".
std::string read_text_file(const fs::path& path) {
  std::string text = read_whole_file(path);
  decode_text_file_in_place(text);
  return text;
}

// Refuses the upload with 413 when its text files make more than `max_chunks` chunks together.
// Counts before anything is embedded, one file at a time, keeping no chunk; files that cannot be
// read count for nothing here (they are skipped when indexed). Stops with core::ServiceStopping
// once `stop` is requested.
void check_chunk_count(const std::vector<fs::path>& files, std::uint64_t max_chunks,
                       const std::stop_token& stop) {
  std::uint64_t total = 0;
  for (const fs::path& path : files) {
    core::throw_if_stopping(stop);
    std::string text;
    try {
      text = read_text_file(path);
    } catch (const std::exception&) {
      continue;
    }
    total += common::chunking::count_chunks(text);
    if (total > max_chunks) {
      throw HttpError(413, "ZIP archive makes more than " + std::to_string(max_chunks) + " chunks");
    }
  }
}

// Indexes the text files in order, writing the pending batch each time it reaches BATCH_SIZE
// chunks and once more at the end. Files are read and chunked ahead of their turn, and the
// chunks of each batch that the writes will make are embedded ahead on a pool of threads, so
// that a write finds its vectors ready. Stops before the next write with core::CaseDeleted once
// the case is deleted, and with core::ServiceStopping once `stop` is requested.
ZipCounts index_text_files(storage::CaseWriter& writer, const std::vector<fs::path>& files,
                           const std::stop_token& stop) {
  auto& log = logging::app();
  const std::string& case_id = writer.case_id();
  const std::size_t workers = embed_workers();
  const std::size_t read_ahead_chunks = workers * READ_AHEAD_CHUNKS_PER_WORKER;
  // Embedding work still queued when the ingestion ends is dropped; work in flight is waited for.
  common::ThreadPool pool(workers);

  // What the case holds already: a file stored with the same fingerprint is not embedded again.
  const StoredFingerprints stored = stored_fingerprints(case_id);
  std::deque<ReadFile> ahead;  // read, not yet taken in turn
  std::size_t next_to_read = 0;
  std::size_t chunks_ahead = 0;
  std::size_t large_ahead = 0;  // files read ahead to be stored on their own (at most one)
  // The batch that the writes will carry when every write succeeds, still being gathered.
  std::vector<ReadFile*> forming;
  std::size_t forming_count = 0;

  auto submit_forming = [&] {
    std::vector<std::string> texts;
    texts.reserve(forming_count);
    for (ReadFile* f : forming) {
      for (const auto& d : f->chunks->documents) texts.push_back(d);
    }
    VectorsFuture future = embed_on(pool, std::move(texts));
    std::size_t offset = 0;
    for (ReadFile* f : forming) {
      f->vectors = future;
      f->offset = offset;
      offset += f->chunks->documents.size();
    }
    forming.clear();
    forming_count = 0;
  };

  auto read_ahead = [&] {
    while (next_to_read < files.size() && large_ahead == 0 &&
           (ahead.empty() || chunks_ahead < read_ahead_chunks)) {
      const fs::path& path = files[next_to_read++];
      ReadFile& file = ahead.emplace_back();
      file.document.source = path.filename().string();
      try {
        std::string text = read_text_file(path);
        if (text.size() > large_file_bytes()) {
          // Stored on its own, in parts, when its turn comes; nothing more is read ahead of it.
          file.large_text = std::move(text);
          file.chunks.emplace();
          ++large_ahead;
          if (!forming.empty()) submit_forming();
          return;
        }
        file.document = describe_text(file.document.source, "text", text);
        file.chunks = storage::prepare_chunks(case_id, text, file.document.source);
        if (const auto it = stored.find(file.document.source); it != stored.end()) {
          file.unchanged = it->second.first == file.document.fingerprint;
        }
      } catch (...) {
        file.failure = logging::current_failure_message();
        continue;
      }
      const std::size_t count = file.chunks->documents.size();
      chunks_ahead += count;
      if (count == 0 || file.unchanged) continue;
      forming.push_back(&file);
      forming_count += count;
      if (forming_count >= BATCH_SIZE) submit_forming();
    }
    if (next_to_read == files.size() && !forming.empty()) submit_forming();
  };

  ZipCounts counts;
  PendingBatch pending;
  for (std::size_t turn = 0; turn < files.size(); ++turn) {
    read_ahead();
    ReadFile file = std::move(ahead.front());
    ahead.pop_front();
    if (!file.chunks) {
      log.warn("Skipping {}: {}", file.document.source, file.failure);
      continue;
    }
    chunks_ahead -= file.chunks->documents.size();
    if (file.large_text) {
      --large_ahead;
      // What is gathered goes first, so that the case receives the files in order.
      if (!pending.empty()) {
        core::throw_if_stopping(stop);
        const std::size_t written = write_batch(writer, pending);
        counts.total_chunks += written;
        pending.clear();
        log.info("Indexed a batch of {} chunks for case {}: {} files, {} chunks so far", written,
                 case_id, counts.files_indexed, counts.total_chunks);
      }
      core::throw_if_stopping(stop);
      try {
        counts.total_chunks +=
            storage::store_document_text(writer, file.document.source, "text", *file.large_text)
                .chunks;
        ++counts.files_indexed;
      } catch (const core::DomainError&) {
        throw;
      } catch (...) {
        log.warn("Skipping {}: {}", file.document.source, logging::current_failure_message());
      }
      continue;
    }
    if (file.unchanged) {
      // Stored already as it is: counted as before, nothing embedded or written.
      ++counts.files_indexed;
      counts.total_chunks += file.chunks->documents.size();
      continue;
    }
    pending.append(file);
    ++counts.files_indexed;
    if (pending.size() >= BATCH_SIZE) {
      core::throw_if_stopping(stop);
      try {
        const std::size_t written = write_batch(writer, pending);
        counts.total_chunks += written;
        pending.clear();
        log.info("Indexed a batch of {} chunks for case {}: {} files, {} chunks so far", written,
                 case_id, counts.files_indexed, counts.total_chunks);
      } catch (const core::DomainError&) {
        throw;
      } catch (...) {
        log.warn("Skipping {}: {}", file.document.source, logging::current_failure_message());
      }
    }
  }
  if (!pending.empty()) {
    core::throw_if_stopping(stop);
    const std::size_t written = write_batch(writer, pending);
    counts.total_chunks += written;
    log.info("Indexed a batch of {} chunks for case {}: {} files, {} chunks so far", written,
             case_id, counts.files_indexed, counts.total_chunks);
  }
  return counts;
}

Json zip_reply(storage::CaseWriter& writer, const TemporaryDirectory& temp,
               const platform::http::UploadedFile& upload, const std::stop_token& stop) {
  const std::string& case_id = writer.case_id();
  auto& log = logging::app();
  const fs::path saved = temp.path() / final_component(upload.filename);
  keep_upload(upload, saved);
  extract_zip(saved, temp.path(), zip_limits());

  const fs::path text_dir = temp.path() / "text";
  if (!fs::exists(fs::symlink_status(text_dir))) {
    log.warn("ZIP from case {} missing 'text/' folder. contents: {}", case_id,
             listing_of(temp.path()));
    throw HttpError(400, "ZIP does not contain 'text/' folder");
  }
  const std::vector<fs::path> files = text_files(text_dir);
  check_chunk_count(files, static_cast<std::uint64_t>(settings::get().ZIP_MAX_CHUNKS), stop);
  const ZipCounts counts = index_text_files(writer, files, stop);
  Json out;
  out["message"] = "ZIP indexed successfully";
  out["case_id"] = case_id;
  out["files_indexed"] = counts.files_indexed;
  out["total_chunks"] = counts.total_chunks;
  return out;
}

// Indexes one document's text under `source` (nothing is embedded when it is stored already
// with the same fingerprint); the chunks it holds. A failure is logged with its trace and
// answered with 500 `failure_detail`.
std::size_t index_text(const std::string& case_id, const std::string& text,
                       const std::string& source, const std::string& format, const char* handler,
                       const char* failure_detail) {
  try {
    return storage::store_document_text(case_id, source, format, text).chunks;
  } catch (const core::DomainError&) {
    throw;
  } catch (...) {
    logging::log_failure(logging::app(), std::string("Error in ") + handler + ": " +
                                             logging::current_failure_message());
    throw HttpError(500, failure_detail);
  }
}

Reply text_reply(const std::string& case_id, const std::string& source, std::size_t chunks,
                 const char* message) {
  Json out;
  out["message"] = message;
  out["case_id"] = case_id;
  out["source"] = source;
  out["chunks"] = chunks;
  return Reply::json(std::move(out));
}

// Indexes one text under `source` and replies {message, case_id, source, chunks}.
Reply store_text(const std::string& case_id, const std::string& text, const std::string& source,
                 const std::string& format, const char* message, const char* handler,
                 const char* failure_detail) {
  return text_reply(case_id, source,
                    index_text(case_id, text, source, format, handler, failure_detail), message);
}

}  // namespace

Reply store_document(const Arguments& args) {
  const std::string& case_id = args.text("case_id");
  const auto& document = args.file("document");
  const auto document_id = args.optional_text("document_id");
  const std::string source =
      document_id && !document_id->empty() ? *document_id : document.filename;
  // The text by the content's format. An e-mail's attachments are documents of their own
  // ("{source}/{name}"), counted in the reply's chunks; one that cannot be read is logged and
  // left out.
  const auto documents = document_texts(document.filename, source, document.read());
  std::size_t chunks = 0;
  for (const auto& doc : documents) {
    if (!doc.failure.empty()) {
      logging::app().warn("Skipping attachment {} of case {}: {}", doc.source, case_id,
                          doc.failure);
      continue;
    }
    chunks += index_text(case_id, doc.text, doc.source, doc.format, "store_document",
                         "Failed to store document");
  }
  return text_reply(case_id, source, chunks, "Document stored successfully");
}

Reply store_content(const Arguments& args) {
  const std::string& case_id = args.text("case_id");
  const std::string& content = args.text("content");
  const std::string& source = args.text("source");
  return store_text(case_id, content, source, "text", "Content stored successfully",
                    "store_content", "Failed to store content");
}

platform::http::Handler store_zip_texts(const core::Services& services) {
  return [scratch_dir = services.scratch_dir, stop = services.stopping](const Arguments& args) {
    auto& log = logging::app();
    log.info("ENTERED /store_zip_texts/");
    const std::string& case_id = args.text("case_id");
    const auto& upload = args.file("zip_file");
    if (!ends_with_zip(upload.filename)) throw HttpError(400, "Uploaded file must be a ZIP");
    try {
      // Writes from here on lose to a deletion of the case.
      storage::CaseWriter writer(case_id);
      TemporaryDirectory temp(scratch_dir);
      return Reply::json(zip_reply(writer, temp, upload, stop));
    } catch (const HttpError&) {
      throw;
    } catch (const core::DomainError&) {
      throw;
    } catch (...) {
      const std::string message = logging::current_failure_message();
      log.error("Error in store_zip_texts: {}", message);
      log.error("{}", logging::current_failure_report());
      throw HttpError(500, "Failed to process ZIP file: " + message);
    }
  };
}

Reply api_delete_case_index(const Arguments& args) {
  const std::string& case_id = args.text("case_id");
  try {
    storage::delete_case_collection(case_id);
    Json out;
    out["message"] = "Index deleted";
    out["case_id"] = case_id;
    return Reply::json(std::move(out));
  } catch (...) {
    const std::string message = logging::current_failure_message();
    logging::log_failure(logging::app(), "Error in api_delete_case_index: " + message);
    throw HttpError(500, message);
  }
}

Reply api_describe_index(const Arguments& args) {
  try {
    return Reply::json(storage::describe(args.optional_text("case_id")));
  } catch (...) {
    const std::string message = logging::current_failure_message();
    logging::log_failure(logging::app(), "Error in api_describe_index: " + message);
    throw HttpError(500, message);
  }
}

}  // namespace verquill::advisors::retrieval
