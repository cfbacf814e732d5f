// The ingestion pipeline over a real store in a temporary directory, with sources and embedding
// functions made by the test, and the pure rules of the ingestion: ZIP entry confinement, the
// archive's hidden files, names fit for a log line, and what counts as unchanged.
#include "backend/ingestion/pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <sstream>
#include <stdexcept>

#include "backend/cases/case_store.h"
#include "backend/common/chunking.h"
#include "backend/core/errors.h"
#include "backend/core/identifiers.h"
#include "backend/ingestion/extraction.h"
#include "backend/ingestion/sources.h"
#include "backend/ingestion/zip_archive.h"
#include "fixtures.h"
#include "service/service_process.h"
#include "vector_store/vector_store.h"

namespace {

using namespace verquill;
using ingestion::DocumentOutcome;
using ingestion::SourceDocument;
using ::testing::ElementsAre;
using Status = DocumentOutcome::Status;

// ---------------------------------------------------------------------------------------------
// Pure rules

TEST(ZipEntryConfinement, EveryNameLandsBeneathTheDirectory) {
  // Parent steps are dropped and not resolved, so "a/../../b.txt" becomes "a/b.txt" and not
  // "b.txt". Drive letters and leading separators go as well, and a backslash counts as a
  // separator. A name with nothing left gives an empty path.
  const std::pair<const char*, const char*> cases[] = {
      {"text/a.txt", "text/a.txt"},
      {"../../etc/passwd", "etc/passwd"},
      {"/abs/rooted.txt", "abs/rooted.txt"},
      {"C:\\win\\drive.txt", "win/drive.txt"},
      {"c:relative.txt", "relative.txt"},
      {"same/./dup.txt", "same/dup.txt"},
      {"a/../../b.txt", "a/b.txt"},
      {"back\\slash\\name.txt", "back/slash/name.txt"},
      {"dir//double.txt", "dir/double.txt"},
      {"..", ""},
      {"./", ""},
      {"", ""},
      {"1:x", "1:x"},  // no drive letter
  };
  for (const auto& [name, expected] : cases) {
    // generic_string writes forward slashes on every platform, so one table of expected values
    // serves them all.
    EXPECT_EQ(ingestion::confined_entry_path(name).generic_string(), expected) << name;
  }
}

TEST(ArchiveLayout, HiddenFilesAndResourceForksAreLeftOut) {
  // A path is left out when one of its components starts with a dot or is exactly "__MACOSX", at
  // whatever depth. A longer name such as "__MACOSXnot" stays, as does a dot inside a name, as in
  // "a.b".
  const std::pair<const char*, bool> cases[] = {
      {"a.txt", false},           {"folder/a.txt", false},  {".DS_Store", true},
      {"folder/.hidden", true},   {".git/config", true},    {"__MACOSX/a.txt", true},
      {"x/__MACOSX/a.txt", true}, {"__MACOSXnot/a", false}, {"a.b/c.txt", false},
      {"folder/..x", true},
  };
  for (const auto& [path, left_out] : cases) {
    EXPECT_EQ(ingestion::left_out_of_archive(path), left_out) << path;
  }
}

TEST(Identifiers, PrintableNamesShowControlsAsQuestionMarksAndDropBadBytes) {
  // The number is the greatest length in code points. U+0085 takes two bytes but gives a single
  // question mark. In "stray\xFF byte" the space also ends the hex escape: a "b" directly after it
  // would be read as another hex digit.
  const std::tuple<std::string, std::size_t, std::string> cases[] = {
      {"plain.txt", 100, "plain.txt"},
      {"bad\nname.txt", 100, "bad?name.txt"},
      {"tab\there", 100, "tab?here"},
      {"c1\xC2\x85x", 100, "c1?x"},  // U+0085, a C1 control
      {"caf\xC3\xA9", 100, "caf\xC3\xA9"},
      {"stray\xFF byte", 100, "stray byte"},
      {"abcdef", 3, "abc"},
      {"\xC3\xA9\xC3\xA9\xC3\xA9", 2, "\xC3\xA9\xC3\xA9"},  // cut in code points, not bytes
  };
  for (const auto& [in, max, out] : cases) {
    EXPECT_EQ(core::identifiers::printable(in, max), out);
  }
}

TEST(StoredFingerprints, UnchangedOnlyWithTheSameCompleteFingerprint) {
  cases::StoredFingerprints stored;
  stored.add("a.txt", "fp-a", 3);
  stored.add("partial.txt", "", 1024);  // a document cut short while written in parts
  EXPECT_EQ(stored.unchanged_chunks("a.txt", "fp-a"), 3u);
  EXPECT_EQ(stored.unchanged_chunks("a.txt", "fp-other"), std::nullopt);
  EXPECT_EQ(stored.unchanged_chunks("b.txt", "fp-a"), std::nullopt);
  // An empty fingerprint marks an incomplete document, so it must not match even an equally empty
  // one; otherwise a document cut short would pass as unchanged and never be completed.
  EXPECT_EQ(stored.unchanged_chunks("partial.txt", ""), std::nullopt);
}

// ---------------------------------------------------------------------------------------------
// The pipeline

// Vectors of width 2; fails the requests whose texts include one of `refused` (once each, when
// `once`), and counts requests.
class ScriptedEmbedding : public common::embeddings::EmbeddingFunction {
 public:
  std::string name() const override { return "ScriptedEmbedding"; }
  // One refused text fails the whole request, as no vectors are returned for the others. The lock
  // is needed because the pipeline embeds on two workers, and the members are mutable because this
  // method is const.
  common::embeddings::Vectors embed(const std::vector<std::string>& texts) const override {
    std::lock_guard lock(mutex_);
    // Counted before the refusal check, so failed requests count too.
    ++requests_;
    for (const auto& t : texts) {
      if (auto it = refused_.find(t); it != refused_.end()) {
        // Removing the text before throwing lets the next request with it succeed, which is what a
        // retry or a second ingestion in these tests relies on.
        if (once_) refused_.erase(it);
        throw std::runtime_error("refused " + t);
      }
    }
    // Every text gets the same vector: the tests look at counts and outcomes, not at similarity.
    return common::embeddings::Vectors(texts.size(), std::vector<float>{1.0f, 0.0f});
  }
  void refuse(std::string text, bool once) {
    std::lock_guard lock(mutex_);
    refused_.insert(std::move(text));
    // The flag holds for all refused texts together, so the latest call also decides for those
    // added earlier.
    once_ = once;
  }
  std::size_t requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::set<std::string> refused_;
  mutable std::size_t requests_ = 0;
  bool once_ = true;
};

// Files given by the test, each one document; read on the pipeline's readers.
class GivenFiles final : public ingestion::DocumentSource {
 public:
  explicit GivenFiles(std::vector<SourceDocument> files) : files_(std::move(files)) {}
  std::size_t size() const override { return files_.size(); }
  std::string name(std::size_t index) const override { return files_[index].source; }
  std::uint64_t size_hint(std::size_t index) const override { return files_[index].text.size(); }
  std::vector<SourceDocument> read(std::size_t index) const override {
    // A detail of "throw" makes the read itself fail, unlike a file with `problem` set, which is
    // delivered normally as a document that could not be extracted. Reads only look at `files_`,
    // so concurrent calls need no lock.
    if (files_[index].detail == "throw") throw std::runtime_error("cannot read");
    return {files_[index]};
  }
  std::size_t parallelism() const override { return 4; }

 private:
  std::vector<SourceDocument> files_;
};

SourceDocument text(const std::string& source, const std::string& words) {
  SourceDocument d;
  d.source = source;
  d.format = "text";
  d.text = words;
  return d;
}

// `count` words of one chunk each (the test's chunk size is 5 characters).
std::string words(const std::string& stem, std::size_t count) {
  // Only the stem's first letter is used, followed by three digits: for "alpha" and i = 7, 1007
  // loses its first digit and gives "a007". Two such words and a space take 9 characters, too many
  // for one chunk of 5. After 1000 words the numbers start again at 000.
  std::string out;
  for (std::size_t i = 0; i < count; ++i) {
    if (i) out += ' ';
    out += stem.substr(0, 1) + std::to_string(i % 1000 + 1000).substr(1);
  }
  return out;
}

class PipelineTest : public ::testing::Test {
 protected:
  PipelineTest()
      : cases_(std::make_unique<platform::vectors::VectorStore>(dir_.path() / "store"), embedding_),
        pipeline_(cases_, chunker_, extractor_, limits()) {}
  static ingestion::Pipeline::Limits limits() {
    ingestion::Pipeline::Limits limits;
    limits.embed_workers = 2;
    limits.read_workers = 3;
    return limits;
  }
  ingestion::IngestionResult ingest(const std::vector<SourceDocument>& files,
                                    ingestion::IngestOptions options) {
    // Each call opens a new writer on the same case, so a second call meets what the first one
    // stored, as a later ingestion would. The empty last argument is a stop token that never asks
    // for a stop.
    cases::CaseWriter writer(cases_, "c");
    return pipeline_.ingest(writer, GivenFiles(files), options, {});
  }
  static std::vector<std::string> statuses(const ingestion::IngestionResult& result) {
    // Indexed by the numeric value of Status, so the names must stay in the order of that enum.
    static const char* NAMES[] = {"indexed", "unchanged", "empty", "skipped", "failed"};
    std::vector<std::string> out;
    for (const auto& d : result.documents) {
      out.push_back(d.source + " " + NAMES[static_cast<int>(d.status)] + " " +
                    std::to_string(d.chunks));
    }
    return out;
  }
  std::size_t stored_chunks() {
    const auto d = cases_.describe(std::string("c"));
    return d["count"].get<std::size_t>();
  }

  // The order of the members matters: the store is built from the directory and the embedding
  // function, and the pipeline from the store, the chunker and the extractor. Destruction runs in
  // reverse, so the store is gone before its directory is.
  testsupport::TempDir dir_;
  ScriptedEmbedding embedding_;
  common::chunking::Chunker chunker_{5, 0};
  ingestion::TextExtractor extractor_{platform::documents::Limits{}, 1000};
  cases::CaseStore cases_;
  ingestion::Pipeline pipeline_;
};

TEST_F(PipelineTest, SettlesEveryDocumentInOrderAndSendsUnchangedOnesNowhere) {
  // Two kinds of failure are mixed in: this file arrives with its problem already set, while the
  // next makes the source throw. Both must end as failed, each with its own detail, and neither
  // may stop the files after it.
  SourceDocument unreadable = text("broken.pdf", "");
  unreadable.problem = SourceDocument::Problem::failed;
  unreadable.detail = "corrupt PDF";
  SourceDocument thrown = text("thrown.txt", "");
  thrown.detail = "throw";
  const std::vector<SourceDocument> files = {text("a.txt", words("alpha", 150)),
                                             text("blank.txt", "  \n"), unreadable, thrown,
                                             text("b.txt", words("bravo", 30))};
  std::vector<std::string> progress;
  ingestion::IngestOptions options;
  options.on_write_failure = ingestion::OnWriteFailure::mark_failed;
  options.reporting = ingestion::Reporting::per_group;
  options.progress = [&](std::size_t done, std::size_t total, std::size_t chunks) {
    progress.push_back(std::to_string(done) + "/" + std::to_string(total) + " " +
                       std::to_string(chunks));
  };
  const auto first = ingest(files, options);
  // The outcomes keep the order of the source although several readers work at once, and a file of
  // blanks counts as empty, not as failed.
  EXPECT_THAT(statuses(first),
              ElementsAre("a.txt indexed 150", "blank.txt empty 0", "broken.pdf failed 0",
                          "thrown.txt failed 0", "b.txt indexed 30"));
  EXPECT_EQ(first.documents[2].detail, "corrupt PDF");
  EXPECT_EQ(first.documents[3].detail, "cannot read");
  EXPECT_EQ(first.chunks, 180u);
  EXPECT_EQ(stored_chunks(), 180u);
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(progress.front(), "0/5 0");
  // Empty and failed documents count as done too, so the last report reaches 5 of 5, while its
  // chunks are only the 150 and 30 written.
  EXPECT_EQ(progress.back(), "5/5 180");

  // Sent again: the fingerprints read once at the start settle both as unchanged.
  const std::size_t requests = embedding_.requests();
  const auto again = ingest(files, options);
  // The chunk counts of unchanged documents come from what is stored, as nothing is written for
  // them this time.
  EXPECT_THAT(statuses(again),
              ElementsAre("a.txt unchanged 150", "blank.txt empty 0", "broken.pdf failed 0",
                          "thrown.txt failed 0", "b.txt unchanged 30"));
  // The count has not moved since the first run, so no text at all went to the embedding function.
  EXPECT_EQ(embedding_.requests(), requests);
}

TEST_F(PipelineTest, AFailedWriteFailsItsDocumentsOrIsCarriedOverOrEndsTheIngestion) {
  // Each file makes a group of its own (at least GROUP_CHUNKS chunks).
  const std::vector<SourceDocument> files = {text("a.txt", words("alpha", 100)),
                                             text("b.txt", words("bravo", 100)),
                                             text("c.txt", words("charlie", 100))};
  {
    // "b000" is the first word of b.txt, so only the request for that file's group is refused.
    embedding_.refuse("b000", /*once=*/true);
    ingestion::IngestOptions options;
    options.on_write_failure = ingestion::OnWriteFailure::mark_failed;
    const auto result = ingest(files, options);
    EXPECT_THAT(statuses(result),
                ElementsAre("a.txt indexed 100", "b.txt failed 0", "c.txt indexed 100"));
    EXPECT_EQ(result.documents[1].detail, "refused b000");
    // Nothing of b.txt is stored; the 200 chunks are those of a.txt and c.txt.
    EXPECT_EQ(stored_chunks(), 200u);
  }
  // Without this the next block would find a.txt and c.txt unchanged and would not write them
  // again.
  cases_.delete_case_collection("c");
  {
    // Carried over: b goes again with c's write, and all three are stored.
    embedding_.refuse("b000", /*once=*/true);
    ingestion::IngestOptions options;
    options.on_write_failure = ingestion::OnWriteFailure::carry_over;
    options.reporting = ingestion::Reporting::per_batch;
    const auto result = ingest(files, options);
    EXPECT_THAT(statuses(result),
                ElementsAre("a.txt indexed 100", "b.txt indexed 100", "c.txt indexed 100"));
    EXPECT_EQ(stored_chunks(), 300u);
  }
  cases_.delete_case_collection("c");
  {
    // The last write's failure ends the ingestion, whatever the policy that carries over.
    embedding_.refuse("c000", /*once=*/false);
    ingestion::IngestOptions options;
    options.on_write_failure = ingestion::OnWriteFailure::carry_over;
    EXPECT_THROW(ingest(files, options), std::runtime_error);
    options.on_write_failure = ingestion::OnWriteFailure::propagate;
    EXPECT_THROW(ingest({files[2]}, options), std::runtime_error);
  }
}

TEST_F(PipelineTest, ALongDocumentIsWrittenInPartsAndOnlyTheLastGivesItsFingerprint) {
  // Two full parts and ten chunks more, which makes three parts.
  const std::size_t count = ingestion::PART_CHUNKS * 2 + 10;
  const std::vector<SourceDocument> files = {text("long.txt", words("long", count))};
  ingestion::IngestOptions options;
  options.all_fingerprints = false;
  const auto result = ingest(files, options);
  EXPECT_THAT(statuses(result), ElementsAre("long.txt indexed " + std::to_string(count)));
  const auto listed = cases_.list_documents("c");
  ASSERT_EQ(listed.size(), 1u);
  EXPECT_EQ(listed[0].chunks, count);
  EXPECT_FALSE(listed[0].fingerprint.empty());
  // Three parts, each embedded on its own.
  EXPECT_EQ(embedding_.requests(), 3u);

  // A part that fails leaves the parts before it written, under an entry that matches no
  // fingerprint: sending the document again embeds it anew.
  cases_.delete_case_collection("c");
  embedding_.refuse("z000", /*once=*/true);  // the first chunk of the second part
  // The first part is filled exactly by the "l" words, so "z000" opens the second. The refusal
  // therefore strikes after one complete part has been written.
  const std::vector<SourceDocument> shifted = {
      text("long.txt", words("long", ingestion::PART_CHUNKS) + " " + words("zeta", 20))};
  EXPECT_THROW(ingest(shifted, options), std::runtime_error);
  const auto partial = cases_.list_documents("c");
  ASSERT_EQ(partial.size(), 1u);
  // Exactly the first part remains, and its empty fingerprint shows that the document was not
  // finished.
  EXPECT_EQ(partial[0].chunks, ingestion::PART_CHUNKS);
  EXPECT_TRUE(partial[0].fingerprint.empty());
  // The refusal was used up by the failed run, so this one goes through. The document is reported
  // as indexed and not as unchanged, with all its chunks counted.
  const auto again = ingest(shifted, options);
  EXPECT_THAT(statuses(again),
              ElementsAre("long.txt indexed " + std::to_string(ingestion::PART_CHUNKS + 20)));
}

TEST_F(PipelineTest, ADeletionOfTheCaseStopsTheIngestionAtItsNextWrite) {
  // The writer must be opened before the deletion: the test is about an ingestion that was already
  // under way when its case went.
  cases::CaseWriter writer(cases_, "c");
  cases_.delete_case_collection("c");
  ingestion::IngestOptions options;
  options.on_write_failure = ingestion::OnWriteFailure::mark_failed;  // not for the case's own
  EXPECT_THROW(pipeline_.ingest(writer, GivenFiles({text("a.txt", "words here")}), options, {}),
               core::CaseDeleted);
  // The refused write must not bring the deleted case back into being.
  EXPECT_EQ(cases_.describe(std::string("c"))["status"], "Not Found");
}

TEST_F(PipelineTest, AStopRequestEndsTheIngestionBeforeItsNextWrite) {
  std::stop_source stop;
  // The stop is requested before the ingestion starts, so the outcome does not depend on timing.
  stop.request_stop();
  cases::CaseWriter writer(cases_, "c");
  EXPECT_THROW(
      pipeline_.ingest(writer, GivenFiles({text("a.txt", "words here")}), {}, stop.get_token()),
      core::ServiceStopping);
  // Opening a writer alone creates no case, and the stop came before the first write, so there is
  // nothing to describe.
  EXPECT_EQ(cases_.describe(std::string("c"))["status"], "Not Found");
}

}  // namespace

namespace page_ranges {

// Page k's words are "<name of k> <word>", so every word of a chunk says which page it came from.
const std::vector<std::string> NAMES = {"one",  "two", "three", "four",
                                        "five", "six", "seven", "eight"};
// None of these words is also a page name, so a word in a chunk can be taken for a page only where
// a name was really written.
const std::vector<std::string> WORDS = {"alpha",   "bravo", "charlie", "delta", "echo",
                                        "foxtrot", "golf",  "hotel",   "india", "juliet"};

// `k` counts from 1. A line holds three pairs, and the words run on from line to line and wrap
// after ten: for page 1 the second line is "one delta one echo one foxtrot", and the fourth is
// "one juliet one alpha one bravo".
std::string page_words(std::size_t k, std::size_t lines) {
  std::string text;
  for (std::size_t line = 0; line < lines; ++line) {
    if (line > 0) text += '\n';
    for (std::size_t w = 0; w < 3; ++w) {
      if (w > 0) text += ' ';
      text += NAMES[k - 1] + ' ' + WORDS[(line * 3 + w) % WORDS.size()];
    }
  }
  return text;
}

// The page a chunk's word comes from, or 0 for none.
std::size_t page_of_word(const std::string& word) {
  for (std::size_t k = 0; k < NAMES.size(); ++k) {
    if (word == NAMES[k]) return k + 1;
  }
  // Zero is free to mean no page because pages count from 1.
  return 0;
}

}  // namespace page_ranges

// Chunks of a PDF record exactly the pages their characters came from, for pages with a text
// layer and pages read by OCR alike, across blank pages.
TEST(ChunkPages, EveryChunkSpansThePagesOfItsWords) {
  using namespace page_ranges;
  using Kind = fixtures::PdfPage::Kind;
  // Page 4 has no text, so a chunk that runs from page 3 to page 5 has to count it without any
  // word to show for it. The bar at the end of page 7 names no page and is passed over.
  const std::vector<fixtures::PdfPage> pages = {
      {Kind::text, page_words(1, 6)},
      {Kind::scanned, page_words(2, 2)},
      {Kind::text, page_words(3, 4)},
      {Kind::blank, ""},
      {Kind::scanned, page_words(5, 2)},
      {Kind::text, page_words(6, 5)},
      {Kind::form_feeds, page_words(7, 2) + " |"},
      {Kind::text, page_words(8, 3)},
  };
  const ingestion::TextExtractor extractor(platform::documents::Limits{}, 1000);
  const auto documents =
      extractor.documents_of("mixed.pdf", fixtures::mixed_pdf(pages), ingestion::LineEnds::keep);
  ASSERT_EQ(documents.size(), 1u);
  const std::string& text = documents[0].text;
  // The small size cuts within pages and the large one runs across several. With overlap a chunk
  // begins with text of the one before it, so its first page can be earlier than that chunk's
  // last.
  for (const auto& [size, overlap] :
       std::vector<std::pair<int, int>>{{60, 0}, {120, 30}, {400, 80}}) {
    SCOPED_TRACE("chunks of " + std::to_string(size));
    const common::chunking::Chunker chunker(size, overlap);
    const auto chunks = chunker.prepare_chunks("c", text, "mixed.pdf", /*paged=*/true);
    std::set<std::size_t> seen;
    for (const auto& chunk : chunks) {
      std::size_t first = 0, last = 0;
      std::istringstream words(chunk.text);
      for (std::string word; words >> word;) {
        const std::size_t page = page_of_word(word);
        // Filler words say nothing about the page. Of the names, the first sets the start and each
        // later one moves the end, so "two india three alpha" gives pages 2 to 3.
        if (page == 0) continue;
        if (first == 0) first = page;
        last = page;
        seen.insert(page);
      }
      // A chunk without a page name would leave nothing to compare its range with, so the test
      // stops there.
      ASSERT_NE(first, 0u) << chunk.text;
      EXPECT_EQ(chunk.metadata.page_start, first) << chunk.text;
      EXPECT_EQ(chunk.metadata.page_end, last) << chunk.text;
    }
    // Every page with text must turn up in some chunk, the scanned ones included, which shows that
    // OCR delivered their words; the blank page 4 must not.
    EXPECT_EQ(seen, (std::set<std::size_t>{1, 2, 3, 5, 6, 7, 8}));
  }
}
