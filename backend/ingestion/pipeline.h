#pragma once
// The one way documents come into a case. A source (an uploaded document, a text field, the text
// files of a ZIP, an archive) gives its files one by one; the pipeline takes them in order and
// brings every document it holds into the case:
//
//   read ahead    files are read and turned into text (the source's work) on a pool, several
//                 at once, within a window of files and bytes, and handed over in order;
//   settle        a document whose fingerprint the case holds already is unchanged (nothing is
//                 embedded or written), a blank one has no text, one the source could not read
//                 keeps the source's reason; the others are chunked;
//   embed ahead   the chunks of changed documents are gathered into groups of about
//                 GROUP_CHUNKS chunks, each embedded by one request on a pool while the next
//                 ones are read, at most `embed_workers` groups ahead of the writes;
//   write         each group is written in one transaction as soon as its vectors are in, in
//                 the source's order. A document of more than PART_CHUNKS chunks is written on
//                 its own in parts of PART_CHUNKS (the first replaces its earlier version, the
//                 last gives its entry its fingerprint), so that neither its chunks nor their
//                 vectors are all held at once. Each document's text, and the file it came
//                 from unless originals are not kept, go with it into its entry.
//
// What the case held is read once, when the ingestion begins: every document's fingerprint for
// a bulk source, only those of the sources met for a small one. A write goes through the
// ingestion's CaseWriter session, so a deletion of the case stops it (core::CaseDeleted); a stop
// request ends it before its next write (core::ServiceStopping).
//
// Thread safety: a Pipeline changes no state after construction; any number of ingestions may
// run through it at once, each on the thread that called ingest().
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "backend/cases/case_store.h"
#include "backend/common/chunking.h"
#include "backend/ingestion/extraction.h"

namespace verquill::ingestion {

// Chunks that one embedding request and one write carry: documents are gathered until their
// chunks reach this.
inline constexpr std::size_t GROUP_CHUNKS = 100;
// A document of more chunks than this is embedded and written in parts of this many.
inline constexpr std::size_t PART_CHUNKS = 1024;

// The files of one source, read one at a time by index. read() may be called from several
// threads at once for different files when parallelism() is above 1.
class DocumentSource {
 public:
  virtual ~DocumentSource() = default;
  virtual std::size_t size() const = 0;
  // A name for file `index` in a failure of its own (its path in an archive, say).
  virtual std::string name(std::size_t index) const = 0;
  // About how many bytes reading file `index` holds in memory (its size as declared), to bound
  // what is read ahead.
  virtual std::uint64_t size_hint(std::size_t index) const = 0;
  // The documents of file `index`, in reading order. A document that cannot be read comes back
  // with its problem; an exception fails the file's one document with its message.
  virtual std::vector<SourceDocument> read(std::size_t index) const = 0;
  // Files that may be read at once: 1 reads each in turn on the ingestion's thread.
  virtual std::size_t parallelism() const = 0;
};

// Documents read already, as the one file of a source.
// Its one file is read once: the documents are handed over, not copied (an upload's text may be
// hundreds of MiB).
class DocumentsInHand final : public DocumentSource {
 public:
  explicit DocumentsInHand(std::vector<SourceDocument> documents);
  std::size_t size() const override { return 1; }
  std::string name(std::size_t) const override { return name_; }
  std::uint64_t size_hint(std::size_t) const override { return 0; }
  std::vector<SourceDocument> read(std::size_t) const override { return std::move(documents_); }
  std::size_t parallelism() const override { return 1; }

 private:
  std::string name_;
  mutable std::vector<SourceDocument> documents_;
};

// What became of one document.
struct DocumentOutcome {
  enum class Status {
    indexed,    // embedded and written
    unchanged,  // the case held it already with the same fingerprint
    empty,      // no text: nothing to store
    skipped,    // plainly not text, or a source that cannot name a document
    failed,     // it could not be read, embedded or written
  };
  std::string source;
  std::optional<std::string> format;
  Status status = Status::failed;
  std::size_t chunks = 0;  // the chunks the case holds of it now (indexed or unchanged)
  std::string detail;      // why it was skipped or failed
  std::size_t file = 0;    // the index of the file it came from
};

struct IngestionResult {
  std::vector<DocumentOutcome> documents;  // in the source's order
  std::size_t chunks = 0;                  // of the documents indexed or unchanged
};

// What a failed write (or its embedding request) does to the ingestion.
enum class OnWriteFailure {
  propagate,    // ends it: the failure reaches the caller
  carry_over,   // its documents are written again with the next write (the last write fails
                // the ingestion); the failure is logged as "Skipping {source}: ..."
  mark_failed,  // its documents fail with the failure's message; the others go on
};

// Which log lines the ingestion writes as it goes.
enum class Reporting {
  per_document,  // "Upserted ..." and "Unchanged: ..." per document, "Skipping attachment ..."
  per_batch,     // "Indexed a batch of ..." per write, "Skipping {source}: ..."
  per_group,     // "Indexed N documents of an archive ..." per write
};

struct IngestOptions {
  OnWriteFailure on_write_failure = OnWriteFailure::propagate;
  Reporting reporting = Reporting::per_document;
  // Read every document's fingerprint when the ingestion begins (a bulk source); otherwise only
  // those of the sources that the files hold, as each file is taken.
  bool all_fingerprints = true;
  // Called on the ingestion's thread as files are settled: files done, files in all, chunks of
  // the documents indexed or unchanged so far.
  using Progress = std::function<void(std::size_t done, std::size_t total, std::size_t chunks)>;
  Progress progress;
};

// The SHA-256 of a document's text, and its fingerprint: the SHA-256 of that digest together
// with the chunk size and overlap and the embedding function's model. Two versions with one
// fingerprint give the same chunks and the same vectors.
struct DocumentDigest {
  std::string sha256;
  std::string fingerprint;
};

class Pipeline {
 public:
  struct Limits {
    std::size_t embed_workers =
        16;                        // embedding requests ahead of the writes (INGEST_EMBED_WORKERS)
    std::size_t read_workers = 2;  // files read at once, at most
    std::size_t files_ahead = 64;  // files read ahead of the writes, at most
    std::uint64_t bytes_ahead = std::uint64_t{64} << 20;  // their declared bytes, at most
    bool keep_originals = true;  // each document's file is kept with its entry (KEEP_ORIGINALS)
  };
  // The pipeline into `cases`, chunking with `chunker`, embedding with the case store's
  // function; all must outlive it.
  Pipeline(cases::CaseStore& cases, const common::chunking::Chunker& chunker,
           const TextExtractor& extractor, Limits limits);

  cases::CaseStore& cases() const { return cases_; }
  const common::chunking::Chunker& chunker() const { return chunker_; }
  const TextExtractor& extractor() const { return extractor_; }
  const Limits& limits() const { return limits_; }

  DocumentDigest document_fingerprint(const std::string& text) const;

  // Brings every document of `source` into the writer's case, as described above.
  IngestionResult ingest(cases::CaseWriter& writer, const DocumentSource& source,
                         const IngestOptions& options, const std::stop_token& stop) const;

  // Stores documents read already (an upload and its attachments, a text field) in the case,
  // each logged as it is written ("Upserted ..."), unchanged or left out; a failure to embed or
  // write one reaches the caller. The chunks the case holds of them.
  std::size_t store_in_hand(const std::string& case_id, std::vector<SourceDocument> documents,
                            const std::stop_token& stop = {}) const;
  // The text `content` as the text document `source`; its chunks.
  std::size_t upsert_content(const std::string& case_id, const std::string& content,
                             const std::string& source, const std::stop_token& stop = {}) const;

 private:
  cases::CaseStore& cases_;
  const common::chunking::Chunker& chunker_;
  const TextExtractor& extractor_;
  Limits limits_;
};

}  // namespace verquill::ingestion
