#include "backend/ingestion/pipeline.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <exception>
#include <future>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "backend/common/digest.h"
#include "backend/common/thread_pool.h"
#include "backend/core/errors.h"
#include "backend/core/identifiers.h"
#include "backend/logging.h"
#include "text_splitter/utf8.h"

namespace verquill::ingestion {
namespace {

using cases::DocumentVersion;
using common::embeddings::Vectors;
using Status = DocumentOutcome::Status;
using VectorsFuture = std::shared_future<std::shared_ptr<const Vectors>>;

// Files read by one task at most: an archive of many small documents does not pay a hand-over
// per file, while a small one still spreads over every reader.
constexpr std::size_t MAX_FILES_PER_TASK = 8;

// Embeds `texts` on the pool; the future of their vectors. When the pool goes before the work
// started, the future holds a broken promise.
VectorsFuture embed_on(common::ThreadPool& pool,
                       const common::embeddings::EmbeddingFunction& function,
                       std::vector<std::string> texts) {
  auto task = std::make_shared<std::packaged_task<std::shared_ptr<const Vectors>()>>(
      [&function, texts = std::move(texts)] {
        return std::make_shared<const Vectors>(function.embed(texts));
      });
  VectorsFuture future = task->get_future().share();
  if (!pool.try_submit([task] { (*task)(); })) {
    throw std::runtime_error("cannot queue an embedding request");
  }
  return future;
}

std::vector<std::string> texts_of(const cases::Chunks& chunks) {
  std::vector<std::string> texts;
  texts.reserve(chunks.size());
  for (const auto& chunk : chunks) texts.push_back(chunk.text);
  return texts;
}

// A document once settled: its outcome, and, when it is to be written, its new version.
struct Prepared {
  DocumentOutcome outcome;
  bool to_write = false;
  DocumentVersion version;                   // its entry's fields, and its chunks
  std::optional<std::string> deferred_text;  // a long text, chunked in parts at its turn
};

struct PreparedFile {
  std::size_t index = 0;
  std::vector<Prepared> documents;
  bool settled = false;  // fingerprints compared and chunks made
};

// Files read ahead of their turn on a pool, handed over in the source's order, within a window
// of files and of declared bytes (always at least the file whose turn it is).
class ReadAhead {
 public:
  using Work = std::function<PreparedFile(std::size_t)>;

  ReadAhead(const DocumentSource& source, const Pipeline::Limits& limits, Work work)
      : source_(source), limits_(limits), work_(std::move(work)), total_(source.size()) {
    const std::size_t readers = std::min(source.parallelism(), limits.read_workers);
    if (readers > 1 && total_ > 1) {
      per_task_ = std::clamp<std::size_t>(total_ / (4 * readers), 1, MAX_FILES_PER_TASK);
      pool_.emplace(std::min(readers, total_));
    }
  }

  PreparedFile take(std::size_t index) {
    if (!pool_) return work_(index);
    submit_ahead();
    PreparedFile file;
    {
      std::unique_lock lock(mutex_);
      ready_.wait(lock, [&] { return files_.count(index) > 0; });
      auto node = files_.extract(index);
      file = std::move(node.mapped());
    }
    bytes_ahead_ -= source_.size_hint(index);
    taken_ = index + 1;
    submit_ahead();
    return file;
  }

 private:
  void submit_ahead() {
    while (next_ < total_ && next_ < taken_ + limits_.files_ahead &&
           (next_ == taken_ || bytes_ahead_ + source_.size_hint(next_) <= limits_.bytes_ahead)) {
      const std::size_t first = next_;
      std::size_t last = first + 1;
      bytes_ahead_ += source_.size_hint(first);
      while (last < total_ && last - first < per_task_ && last < taken_ + limits_.files_ahead &&
             bytes_ahead_ + source_.size_hint(last) <= limits_.bytes_ahead) {
        bytes_ahead_ += source_.size_hint(last);
        ++last;
      }
      next_ = last;
      if (!pool_->try_submit([this, first, last] {
            std::vector<PreparedFile> done;
            done.reserve(last - first);
            for (std::size_t i = first; i < last; ++i) done.push_back(work_(i));
            {
              std::lock_guard lock(mutex_);
              for (auto& file : done) {
                const std::size_t index = file.index;
                files_.emplace(index, std::move(file));
              }
            }
            ready_.notify_one();
          })) {
        throw std::runtime_error("cannot queue the reading of " + source_.name(first));
      }
    }
  }

  const DocumentSource& source_;
  const Pipeline::Limits& limits_;
  const Work work_;
  const std::size_t total_;
  std::size_t per_task_ = 1;
  std::size_t next_ = 0;           // the next file to submit
  std::size_t taken_ = 0;          // files handed over
  std::uint64_t bytes_ahead_ = 0;  // declared bytes of the files submitted, not handed over
  std::mutex mutex_;
  std::condition_variable ready_;
  std::map<std::size_t, PreparedFile> files_;  // read, waiting for their turn
  std::optional<common::ThreadPool> pool_;     // last: its workers go before what they use
};

// One document of a group: where its outcome is, its new version and, once known, its vectors.
struct Member {
  std::size_t outcome = 0;
  DocumentVersion version;
  std::size_t chunks = 0;  // of the version (its chunks are moved into the write)
  bool has_vectors = false;
};

// Documents whose chunks one embedding request carries, then one write.
struct Group {
  std::vector<Member> members;
  std::size_t chunks = 0;
  VectorsFuture vectors;    // of the members' chunks in order; invalid: embedded when written
  bool full = false;        // closed because it reached GROUP_CHUNKS, not because reading ended
  std::size_t counted = 0;  // documents counted as taken in when it was closed
};

// One call of Pipeline::ingest.
class Ingestion {
 public:
  Ingestion(const Pipeline& pipeline, cases::CaseWriter& writer, const DocumentSource& source,
            const IngestOptions& options, const std::stop_token& stop)
      : pipeline_(pipeline),
        writer_(writer),
        source_(source),
        options_(options),
        stop_(stop),
        log_(logging::app()),
        remaining_(source.size(), 0) {}

  IngestionResult run() {
    const std::size_t total = source_.size();
    if (options_.all_fingerprints) {
      stored_ = pipeline_.cases().fingerprints(writer_.case_id());
    }
    ReadAhead reader(source_, pipeline_.limits(), [this](std::size_t index) {
      PreparedFile file = read(index);
      if (options_.all_fingerprints) settle(file, stored_);
      return file;
    });
    report();
    for (std::size_t index = 0; index < total; ++index) {
      PreparedFile file = reader.take(index);
      // From the last file on, a group that closes is the last, embedded when written.
      reading_done_ = index + 1 == total;
      if (!file.settled) {
        std::vector<std::string> sources;
        for (const auto& d : file.documents) {
          if (d.to_write) sources.push_back(d.version.source);
        }
        settle(file, pipeline_.cases().fingerprints(writer_.case_id(), sources));
      }
      accept(std::move(file));
      write_ready_groups(/*wait=*/groups_.size() > groups_ahead());
    }
    reading_done_ = true;
    close_forming(/*full=*/false);
    write_all_groups();
    if (!carried_.empty()) {
      // The last write failed and took documents of an earlier one with it: one more attempt,
      // whose failure fails the ingestion.
      last_attempt_ = true;
      Group group;
      write_group(group);
    }
    IngestionResult result;
    result.documents = std::move(outcomes_);
    result.chunks = chunks_;
    return result;
  }

 private:
  // ------------------------------------------------------------------------------------------
  // Reading and settling

  PreparedFile read(std::size_t index) const {
    PreparedFile file;
    file.index = index;
    std::vector<SourceDocument> documents;
    try {
      documents = source_.read(index);
    } catch (...) {
      SourceDocument failed;
      failed.source = platform::text::drop_invalid_utf8(source_.name(index));
      failed.problem = SourceDocument::Problem::failed;
      failed.detail = logging::current_failure_message();
      documents.clear();
      documents.push_back(std::move(failed));
    }
    for (auto& d : documents) {
      Prepared& p = file.documents.emplace_back();
      p.outcome.source = d.source;
      p.outcome.format = d.format;
      p.outcome.file = index;
      switch (d.problem) {
        case SourceDocument::Problem::skipped:
          p.outcome.status = Status::skipped;
          p.outcome.detail = std::move(d.detail);
          continue;
        case SourceDocument::Problem::failed:
          p.outcome.status = Status::failed;
          p.outcome.detail = std::move(d.detail);
          continue;
        case SourceDocument::Problem::none:
          break;
      }
      if (platform::text::is_blank(d.text)) {
        p.outcome.status = Status::empty;
        continue;
      }
      p.to_write = true;
      p.version.source = std::move(d.source);
      p.version.format = d.format.value_or("text");
      p.version.characters = platform::text::count_code_points(d.text);
      p.deferred_text = std::move(d.text);
      if (d.original && pipeline_.limits().keep_originals) {
        const std::string sha256 = common::sha256_hex(*d.original);
        p.version.original = cases::OriginalFile{sha256, std::move(*d.original)};
      }
    }
    return file;
  }

  // Compares each document's fingerprint with what the case holds, and chunks the changed ones
  // (but long ones, chunked in parts at their turn).
  void settle(PreparedFile& file, const cases::StoredFingerprints& stored) const {
    const auto& chunker = pipeline_.chunker();
    const std::size_t long_text_bytes =
        PART_CHUNKS * static_cast<std::size_t>(chunker.text_splitter().chunk_size());
    for (auto& p : file.documents) {
      if (!p.to_write) continue;
      const std::string& text = *p.deferred_text;
      const DocumentDigest digest = pipeline_.document_fingerprint(text);
      if (const auto chunks = stored.unchanged_chunks(p.version.source, digest.fingerprint)) {
        p.to_write = false;
        p.outcome.status = Status::unchanged;
        p.outcome.chunks = *chunks;
        p.deferred_text.reset();
        continue;
      }
      p.version.sha256 = digest.sha256;
      p.version.fingerprint = digest.fingerprint;
      if (text.size() > long_text_bytes) continue;  // chunked in parts at its turn
      p.version.chunks =
          chunker.prepare_chunks(writer_.case_id(), text, p.version.source, paged(p.version));
      p.version.content = std::move(p.deferred_text);
      p.deferred_text.reset();
    }
    file.settled = true;
  }

  static bool paged(const DocumentVersion& version) {
    return common::chunking::is_paged(version.format);
  }

  // Takes a file's documents in, in order: settled ones are counted, changed ones join the
  // forming group, or are written on their own when long.
  void accept(PreparedFile file) {
    const std::size_t index = file.index;
    for (auto& p : file.documents) {
      const std::size_t at = outcomes_.size();
      outcomes_.push_back(std::move(p.outcome));
      DocumentOutcome& outcome = outcomes_.back();
      if (!p.to_write) {
        settled(outcome);
        continue;
      }
      ++counted_;
      const bool in_parts = p.deferred_text || p.version.chunks.size() > PART_CHUNKS;
      if (in_parts) {
        // What is gathered goes first, so that the case receives the documents in order.
        close_forming(/*full=*/false);
        write_all_groups();
        write_in_parts(at, std::move(p));
        continue;
      }
      ++remaining_[index];
      forming_.chunks += p.version.chunks.size();
      const std::size_t chunks = p.version.chunks.size();
      forming_.members.push_back({at, std::move(p.version), chunks, false});
      if (forming_.chunks >= GROUP_CHUNKS) close_forming(/*full=*/true);
    }
    if (remaining_[index] == 0) ++done_;
    report();
  }

  void settled(const DocumentOutcome& outcome) {
    const std::string& case_id = writer_.case_id();
    switch (outcome.status) {
      case Status::unchanged:
        ++counted_;
        chunks_ += outcome.chunks;
        if (options_.reporting == Reporting::per_document) {
          log_.info("Unchanged: {} chunks for case={}, source={}; nothing embedded", outcome.chunks,
                    case_id, outcome.source);
        }
        return;
      case Status::empty:
        ++counted_;
        log_.warn("Empty content for source {}, skipping", outcome.source);
        return;
      case Status::skipped:
      case Status::failed:
        if (options_.reporting == Reporting::per_document) {
          log_.warn("Skipping attachment {} of case {}: {}", printable(outcome.source), case_id,
                    outcome.detail);
        } else if (options_.reporting == Reporting::per_batch) {
          log_.warn("Skipping {}: {}", printable(outcome.source), outcome.detail);
        }
        return;
      case Status::indexed:
        return;
    }
  }

  std::string printable(const std::string& source) const {
    return core::identifiers::printable(source, pipeline_.extractor().max_id_length());
  }

  // ------------------------------------------------------------------------------------------
  // Embedding ahead

  void close_forming(bool full) {
    if (forming_.members.empty()) return;
    forming_.full = full;
    forming_.counted = counted_;
    // The last group of an ingestion that has nothing else in flight is embedded when written,
    // on this thread: a single upload starts no thread of its own.
    if (!(reading_done_ && groups_.empty())) {
      std::vector<std::string> texts;
      texts.reserve(forming_.chunks);
      for (const auto& m : forming_.members) {
        for (const auto& chunk : m.version.chunks) texts.push_back(chunk.text);
      }
      if (!embedding_) embedding_.emplace(pipeline_.limits().embed_workers);
      forming_.vectors =
          embed_on(*embedding_, pipeline_.cases().embedding_function(), std::move(texts));
    }
    groups_.push_back(std::move(forming_));
    forming_ = Group{};
  }

  // Groups embedded ahead of the writes, at most: twice the requests in flight, so that a
  // request ends with the next one queued already and the embedding never waits for a write.
  std::size_t groups_ahead() const { return 2 * pipeline_.limits().embed_workers; }

  // Writes the groups at the head whose vectors are in (with `wait`, waits for the first), until
  // fewer than groups_ahead() are left: then more files are taken in first, so that their
  // requests are made while these are written.
  void write_ready_groups(bool wait) {
    while (!groups_.empty()) {
      Group& group = groups_.front();
      if (!wait && group.vectors.valid() &&
          group.vectors.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
        return;
      }
      wait = false;
      Group taken = std::move(group);
      groups_.pop_front();
      write_group(taken);
      report();
      if (!reading_done_ && groups_.size() < groups_ahead()) return;
    }
  }

  void write_all_groups() {
    while (!groups_.empty()) {
      Group taken = std::move(groups_.front());
      groups_.pop_front();
      write_group(taken);
      report();
    }
  }

  // ------------------------------------------------------------------------------------------
  // Writing

  void write_group(Group& group) {
    core::throw_if_stopping(stop_);
    const bool last = reading_done_ && groups_.empty() && forming_.members.empty();
    // Documents of a failed write that wait for this one go first.
    std::vector<Member> members = std::move(carried_);
    carried_.clear();
    const std::size_t own_from = members.size();
    std::move(group.members.begin(), group.members.end(), std::back_inserter(members));
    try {
      obtain_vectors(members, own_from, group.vectors);
      std::vector<DocumentVersion> versions;
      versions.reserve(members.size());
      for (auto& m : members) {
        // A write whose failure carries its documents over keeps them for the next one.
        if (options_.on_write_failure == OnWriteFailure::carry_over) {
          versions.push_back(m.version);
        } else {
          versions.push_back(std::move(m.version));
        }
      }
      writer_.write_documents(versions);
    } catch (const core::DomainError&) {
      throw;
    } catch (...) {
      write_failed(std::move(members), group, last);
      return;
    }
    std::size_t written = 0;
    for (auto& m : members) {
      DocumentOutcome& outcome = outcomes_[m.outcome];
      outcome.status = Status::indexed;
      outcome.chunks = m.chunks;
      written += outcome.chunks;
      chunks_ += outcome.chunks;
      if (options_.reporting == Reporting::per_document) {
        log_.info("Upserted {} chunks for case={}, source={}", outcome.chunks, writer_.case_id(),
                  outcome.source);
      }
      finish(outcome.file);
    }
    if (options_.reporting == Reporting::per_batch) {
      log_.info("Indexed a batch of {} chunks for case {}: {} files, {} chunks so far", written,
                writer_.case_id(), group.counted ? group.counted : counted_, chunks_);
    } else if (options_.reporting == Reporting::per_group) {
      log_.info("Indexed {} documents of an archive for case {}: {} chunks so far", members.size(),
                writer_.case_id(), chunks_);
    }
  }

  // Gives every member its vectors: the group's own members from the request made ahead, the
  // others (carried over, or a group embedded when written) from one request made now.
  void obtain_vectors(std::vector<Member>& members, std::size_t own_from,
                      const VectorsFuture& ahead) {
    if (ahead.valid()) {
      const auto vectors = ahead.get();
      std::size_t position = 0;
      for (std::size_t i = own_from; i < members.size(); ++i) {
        auto& m = members[i];
        const std::size_t count = m.version.chunks.size();
        m.version.vectors.assign(vectors->begin() + static_cast<std::ptrdiff_t>(position),
                                 vectors->begin() + static_cast<std::ptrdiff_t>(position + count));
        m.has_vectors = true;
        position += count;
      }
    }
    std::vector<std::string> texts;
    for (const auto& m : members) {
      if (m.has_vectors) continue;
      for (const auto& chunk : m.version.chunks) texts.push_back(chunk.text);
    }
    if (texts.empty()) return;
    auto fresh = pipeline_.cases().embedding_function().embed(texts);
    std::size_t position = 0;
    for (auto& m : members) {
      if (m.has_vectors) continue;
      const std::size_t count = m.version.chunks.size();
      m.version.vectors.assign(
          std::make_move_iterator(fresh.begin() + static_cast<std::ptrdiff_t>(position)),
          std::make_move_iterator(fresh.begin() + static_cast<std::ptrdiff_t>(position + count)));
      m.has_vectors = true;
      position += count;
    }
  }

  void write_failed(std::vector<Member> members, const Group& group, bool last) {
    const std::string failure = logging::current_failure_message();
    switch (options_.on_write_failure) {
      case OnWriteFailure::propagate:
        throw;
      case OnWriteFailure::carry_over:
        // The last write fails the ingestion, unless it was a full one that may be tried once
        // more at the end.
        if (last_attempt_ || (last && !group.full)) throw;
        log_.warn("Skipping {}: {}", printable(outcomes_[members.back().outcome].source), failure);
        carried_ = std::move(members);
        return;
      case OnWriteFailure::mark_failed:
        log_.warn("Documents of an archive for case {} not indexed: {}", writer_.case_id(),
                  failure);
        for (const auto& m : members) {
          DocumentOutcome& outcome = outcomes_[m.outcome];
          outcome.status = Status::failed;
          outcome.chunks = 0;
          outcome.detail = failure;
          finish(outcome.file);
        }
        return;
    }
  }

  // A document written on its own, a part of PART_CHUNKS chunks at a time: the first part
  // replaces the earlier version, the later ones are added to it, and only the last one gives
  // the entry its fingerprint. A document cut short (a failed part, a crash) keeps an entry that
  // agrees with its chunks but matches no fingerprint, so that sending it again embeds it anew.
  void write_in_parts(std::size_t at, Prepared document) {
    DocumentOutcome& outcome = outcomes_[at];
    DocumentVersion& version = document.version;
    std::size_t count = 0;
    std::size_t parts_written = 0;
    std::optional<cases::Chunks> held;  // the latest part, written once the next comes
    auto write_part = [&](cases::Chunks chunks, bool last) {
      core::throw_if_stopping(stop_);
      std::vector<DocumentVersion> part(1);
      auto& d = part.front();
      d.source = version.source;
      d.format = version.format;
      d.sha256 = version.sha256;
      if (last) d.fingerprint = version.fingerprint;
      d.characters = version.characters;
      d.append = parts_written > 0;
      // The original goes with the first part, the text with the last (once it is chunked).
      if (!d.append) d.original = std::move(version.original);
      if (last) {
        d.content =
            document.deferred_text ? std::move(document.deferred_text) : std::move(version.content);
      }
      // Vectors first: the write transaction opens only once they are all here.
      d.vectors = pipeline_.cases().embedding_function().embed(texts_of(chunks));
      count += chunks.size();
      d.chunks = std::move(chunks);
      writer_.write_documents(part);
      ++parts_written;
    };
    auto take_part = [&](cases::Chunks& part) {
      if (held) write_part(std::move(*held), false);
      held = std::move(part);
    };
    try {
      if (document.deferred_text) {
        pipeline_.chunker().prepare_chunks_in_parts(writer_.case_id(), *document.deferred_text,
                                                    version.source, PART_CHUNKS, take_part,
                                                    paged(version));
      } else {
        for (std::size_t from = 0; from < version.chunks.size(); from += PART_CHUNKS) {
          const std::size_t to = std::min(version.chunks.size(), from + PART_CHUNKS);
          cases::Chunks part(
              std::make_move_iterator(version.chunks.begin() + static_cast<std::ptrdiff_t>(from)),
              std::make_move_iterator(version.chunks.begin() + static_cast<std::ptrdiff_t>(to)));
          take_part(part);
        }
        version.chunks.clear();
      }
      if (held) write_part(std::move(*held), true);
    } catch (const core::DomainError&) {
      throw;
    } catch (...) {
      const std::string failure = logging::current_failure_message();
      switch (options_.on_write_failure) {
        case OnWriteFailure::propagate:
          throw;
        case OnWriteFailure::carry_over:
          log_.warn("Skipping {}: {}", printable(outcome.source), failure);
          break;
        case OnWriteFailure::mark_failed:
          log_.warn("Documents of an archive for case {} not indexed: {}", writer_.case_id(),
                    failure);
          break;
      }
      --counted_;
      outcome.status = Status::failed;
      outcome.chunks = 0;
      outcome.detail = failure;
      return;
    }
    outcome.status = Status::indexed;
    outcome.chunks = count;
    chunks_ += count;
    log_.info("Upserted {} chunks for case={}, source={}", count, writer_.case_id(),
              outcome.source);
  }

  // One more document of file `index` is settled.
  void finish(std::size_t index) {
    if (remaining_[index] > 0 && --remaining_[index] == 0) ++done_;
  }

  void report() {
    if (options_.progress) options_.progress(done_, source_.size(), chunks_);
  }

  const Pipeline& pipeline_;
  cases::CaseWriter& writer_;
  const DocumentSource& source_;
  const IngestOptions& options_;
  const std::stop_token stop_;
  spdlog::logger& log_;
  cases::StoredFingerprints stored_;       // with all_fingerprints: read once when the run begins
  std::vector<DocumentOutcome> outcomes_;  // in the source's order, as taken in
  std::vector<std::size_t> remaining_;     // per file: its documents waiting for a write
  Group forming_;
  std::deque<Group> groups_;     // embedding ahead, in the order they will be written
  std::vector<Member> carried_;  // of a failed write, written with the next one
  bool reading_done_ = false;
  bool last_attempt_ = false;
  std::size_t counted_ = 0;  // documents taken in that count as stored (indexed, unchanged, empty)
  std::size_t done_ = 0;     // files whose every document is settled
  std::size_t chunks_ = 0;   // chunks of the documents indexed or unchanged
  std::optional<common::ThreadPool> embedding_;  // last: its workers go before what they use
};

}  // namespace

Pipeline::Pipeline(cases::CaseStore& cases, const common::chunking::Chunker& chunker,
                   const TextExtractor& extractor, Limits limits)
    : cases_(cases), chunker_(chunker), extractor_(extractor), limits_(limits) {
  limits_.embed_workers = std::max<std::size_t>(limits_.embed_workers, 1);
  limits_.read_workers = std::max<std::size_t>(limits_.read_workers, 1);
  limits_.files_ahead = std::max<std::size_t>(limits_.files_ahead, 1);
}

DocumentDigest Pipeline::document_fingerprint(const std::string& text) const {
  const auto& splitter = chunker_.text_splitter();
  DocumentDigest digest;
  digest.sha256 = common::sha256_hex(text);
  digest.fingerprint = common::sha256_hex_of_parts(
      {"verquill document", digest.sha256, std::to_string(splitter.chunk_size()),
       std::to_string(splitter.chunk_overlap()), cases_.embedding_function().model()});
  return digest;
}

DocumentsInHand::DocumentsInHand(std::vector<SourceDocument> documents)
    : name_(documents.empty() ? std::string() : documents.front().source),
      documents_(std::move(documents)) {}

std::size_t Pipeline::store_in_hand(const std::string& case_id,
                                    std::vector<SourceDocument> documents,
                                    const std::stop_token& stop) const {
  cases::CaseWriter writer(cases_, case_id);
  IngestOptions options;
  options.on_write_failure = OnWriteFailure::propagate;
  options.reporting = Reporting::per_document;
  options.all_fingerprints = false;
  return ingest(writer, DocumentsInHand(std::move(documents)), options, stop).chunks;
}

std::size_t Pipeline::upsert_content(const std::string& case_id, const std::string& content,
                                     const std::string& source, const std::stop_token& stop) const {
  SourceDocument document;
  document.source = source;
  document.format = "text";
  document.text = content;
  std::vector<SourceDocument> documents;
  documents.push_back(std::move(document));
  return store_in_hand(case_id, std::move(documents), stop);
}

IngestionResult Pipeline::ingest(cases::CaseWriter& writer, const DocumentSource& source,
                                 const IngestOptions& options, const std::stop_token& stop) const {
  return Ingestion(*this, writer, source, options, stop).run();
}

}  // namespace verquill::ingestion
