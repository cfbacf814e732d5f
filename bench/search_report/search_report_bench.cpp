// The hit report of search_terms/ (report_terms, as the route calls it) over one generated case:
// 50 terms, from the most frequent words to the rarest, phrases, proximities, prefixes and
// Boolean forms, each counted (chunks and documents, "only this term"). The report is timed with
// its searches run one after another and on pools of 2 to 16 threads; the figures are the median
// and the slowest of --reps runs, against the 2 s goal for 50 terms at a million chunks, with the
// pool's speed-up over the sequential run. Also one search/ page (20 hits with snippets) of a
// frequent and of a rare word, and the search by a question's words that hybrid retrieval adds
// to ask/.
//
//   search_report_bench [--chunks 1000000] [--reps 5] [--dir DIR]
//
// The case is written once into DIR (default: a directory named after its size under the
// system's temporary directory) and used again by later runs with the same size; about 3 GB of
// disk at a million chunks.
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../support/bench_args.h"
#include "../support/split_mix.h"
#include "backend/advisors/retrieval/search.h"
#include "backend/cases/case_store.h"
#include "backend/common/embeddings.h"
#include "text_search/text_index.h"
#include "vector_store/vector_store.h"

namespace {

namespace fs = std::filesystem;
namespace vs = platform::vectors;
using Clock = std::chrono::steady_clock;

constexpr std::size_t CHUNKS_PER_DOCUMENT = 20;
constexpr std::size_t CHUNK_CHARACTERS = 1000;
constexpr std::size_t VOCABULARY = 20000;
constexpr const char* CASE_ID = "bench";

// Words made of syllables ("ka", "ren", ...), the k-th drawn with a Zipf weight 1 / (k + 1).
class Vocabulary {
 public:
  Vocabulary() {
    static const char* syllables[] = {"ka", "ren", "to", "mi",  "sol", "ar",  "ve", "den",
                                      "lu", "por", "si", "nat", "ex",  "cor", "ab", "tem"};
    double sum = 0;
    for (std::size_t k = 0; k < VOCABULARY; ++k) {
      std::string word;
      std::size_t n = k + 16;
      while (n > 0) {
        word += syllables[n % 16];
        n /= 16;
      }
      words_.push_back(word);
      sum += 1.0 / static_cast<double>(k + 1);
      cumulative_.push_back(sum);
    }
    for (auto& c : cumulative_) c /= sum;
  }
  const std::string& draw(SplitMix& rng) const {
    const double u = static_cast<double>(rng.next() >> 11) * 0x1p-53;
    const auto it = std::lower_bound(cumulative_.begin(), cumulative_.end(), u);
    return words_[std::min<std::size_t>(it - cumulative_.begin(), VOCABULARY - 1)];
  }
  const std::string& at(std::size_t rank) const { return words_[rank]; }

 private:
  std::vector<std::string> words_;
  std::vector<double> cumulative_;
};

std::string chunk_text(const Vocabulary& words, SplitMix& rng, std::size_t document) {
  std::string text;
  text.reserve(CHUNK_CHARACTERS + 32);
  std::size_t sentence = 0;
  while (text.size() < CHUNK_CHARACTERS) {
    if (rng.next() % 400 == 0) {
      char bates[32];
      std::snprintf(bates, sizeof bates, "ACME-%06zu", document % 1000000);
      text += bates;
    } else {
      text += words.draw(rng);
    }
    text += ++sentence % 14 == 0 ? ". " : " ";
  }
  return text;
}

// Writes the case: documents of 20 chunks, in folders of 100 documents, with 4-wide vectors.
void write_case(const fs::path& dir, std::size_t chunks) {
  const Vocabulary words;
  vs::VectorStore store(dir);
  auto collection =
      store.get_or_create_collection(verquill::cases::CaseStore::_collection_name(CASE_ID));
  SplitMix rng{42};
  const auto began = Clock::now();
  const std::size_t documents = (chunks + CHUNKS_PER_DOCUMENT - 1) / CHUNKS_PER_DOCUMENT;
  std::vector<vs::DocumentRecords> batch;
  for (std::size_t d = 0; d < documents; ++d) {
    auto& r = batch.emplace_back();
    r.info.source = "folder-" + std::to_string(d / 100) + "/doc-" + std::to_string(d) + ".txt";
    r.info.format = "text";
    r.info.sha256 = std::to_string(d);
    r.info.fingerprint = r.info.sha256;
    const std::size_t n = std::min(CHUNKS_PER_DOCUMENT, chunks - d * CHUNKS_PER_DOCUMENT);
    for (std::size_t i = 0; i < n; ++i) {
      r.ids.push_back(std::string(CASE_ID) + ":" + r.info.source + ":" + std::to_string(i));
      r.documents.push_back(chunk_text(words, rng, d));
      r.metadatas_json.push_back("{\"case_id\":\"bench\",\"source\":\"" + r.info.source +
                                 "\",\"chunk_index\":" + std::to_string(i) + "}");
      r.vectors.push_back({rng.uniform(), rng.uniform(), rng.uniform(), rng.uniform()});
    }
    if (batch.size() == 50 || d + 1 == documents) {
      collection->replace_documents(batch);
      batch.clear();
    }
    if ((d + 1) % 5000 == 0) {
      std::printf("  written %zu chunks (%.0f s)\n", (d + 1) * CHUNKS_PER_DOCUMENT,
                  std::chrono::duration<double>(Clock::now() - began).count());
      std::fflush(stdout);
    }
  }
  std::printf("case written: %zu chunks in %zu documents, %.1f s\n", chunks, documents,
              std::chrono::duration<double>(Clock::now() - began).count());
}

// The 50 terms: words by frequency rank (a tenth of the chunks down to a few), then the forms
// litigation staff combine them in.
std::vector<std::string> report_terms_list() {
  const Vocabulary words;
  std::vector<std::string> terms;
  for (std::size_t rank : {0, 1, 2, 5, 10, 20, 50, 100, 200, 500, 1000, 2000, 5000, 10000, 19000}) {
    terms.push_back(words.at(rank));
  }
  for (std::size_t i = 0; i < 8; ++i) {
    terms.push_back("\"" + words.at(i) + " " + words.at(i + 1) + "\"");
    terms.push_back(words.at(3 * i + 2) + " w/5 " + words.at(3 * i + 40));
  }
  for (std::size_t i = 0; i < 6; ++i) {
    terms.push_back(words.at(30 * i + 7).substr(0, 4) + "*");
    terms.push_back(words.at(i + 3) + " pre/3 " + words.at(i + 60));
  }
  terms.push_back(words.at(100) + " OR " + words.at(300));
  terms.push_back(words.at(0) + " AND " + words.at(500));
  terms.push_back(words.at(1) + " NOT " + words.at(2));
  terms.push_back("\"acme\" w/2 " + words.at(4));
  terms.push_back("source:\"folder-1/\" " + words.at(10));
  terms.push_back("ACME-000123");
  terms.push_back("(" + words.at(20) + " OR " + words.at(21) + ") AND " + words.at(1000));
  return terms;
}

double seconds_since(Clock::time_point began) {
  return std::chrono::duration<double>(Clock::now() - began).count();
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t chunks = bench::option(argc, argv, "chunks", 1000000);
  const std::size_t reps = std::max<std::size_t>(1, bench::option(argc, argv, "reps", 5));
  const fs::path dir = bench::text_option(
      argc, argv, "dir",
      (fs::temp_directory_path() / ("verquill-search-report-" + std::to_string(chunks))).string());

  const fs::path marker = dir / "written";
  if (!fs::exists(marker)) {
    fs::remove_all(dir);
    write_case(dir, chunks);
    std::ofstream(marker) << chunks << "\n";
  } else {
    std::printf("case: %zu chunks, written before in %s\n", chunks, dir.c_str());
  }

  const verquill::common::embeddings::DummyEmbeddingFunction embedding;
  verquill::cases::CaseStore store(std::make_unique<vs::VectorStore>(dir), embedding);
  const std::vector<std::string> terms = report_terms_list();
  const std::vector<std::string> cases = {CASE_ID};

  // A first report warms the page cache and the connections.
  const auto first = Clock::now();
  const auto report = verquill::advisors::retrieval::report_terms(store, cases, terms, 8);
  std::printf("first report (cold): %.3f s; %zu of %zu documents hit\n", seconds_since(first),
              report.documents_hit, report.documents_total);
  std::size_t most = 0;
  for (const auto& row : report.terms) most = std::max(most, row.chunks);
  std::printf("terms: %zu, the most frequent in %zu chunks (%.0f %%)\n", terms.size(), most,
              100.0 * static_cast<double>(most) / static_cast<double>(chunks));

  // What each term costs on its own: the slowest ones.
  std::vector<std::pair<double, std::size_t>> costs;
  for (std::size_t t = 0; t < terms.size(); ++t) {
    const auto began = Clock::now();
    verquill::advisors::retrieval::report_terms(store, cases, {terms[t]}, 1);
    costs.emplace_back(seconds_since(began), t);
  }
  std::sort(costs.rbegin(), costs.rend());
  double all = 0;
  for (const auto& [time, t] : costs) all += time;
  std::printf("terms one by one: %.3f s in all; the slowest:\n", all);
  for (std::size_t i = 0; i < std::min<std::size_t>(8, costs.size()); ++i) {
    const auto& [time, t] = costs[i];
    std::printf("  %-36s %8zu chunks %8.1f ms\n", terms[t].c_str(), report.terms[t].chunks,
                1000 * time);
  }

  std::printf("\n%-10s %10s %10s %10s %12s\n", "threads", "p50 s", "max s", "goal s",
              "vs 1 thread");
  double sequential = 0;
  for (const std::size_t threads : {1, 2, 4, 8, 16}) {
    std::vector<double> times;
    for (std::size_t r = 0; r < reps; ++r) {
      const auto began = Clock::now();
      const auto again = verquill::advisors::retrieval::report_terms(store, cases, terms, threads);
      times.push_back(seconds_since(began));
      if (again.documents_hit != report.documents_hit) {
        std::printf("  the report differs: %zu documents hit\n", again.documents_hit);
      }
    }
    const double p50 = bench::median(times);
    if (threads == 1) sequential = p50;
    std::printf("%-10zu %10.3f %10.3f %10.1f %11.2fx\n", threads, p50,
                *std::max_element(times.begin(), times.end()), 2.0, sequential / p50);
  }

  std::printf("\nsearch/ page of 20 hits with snippets (p50 of %zu):\n", reps);
  for (const std::string& q : {terms[0], terms[11], "\"" + terms[0] + " " + terms[1] + "\""}) {
    const auto query = verquill::advisors::retrieval::parsed_query(q);
    std::vector<double> times;
    std::size_t total = 0;
    for (std::size_t r = 0; r < reps; ++r) {
      const auto began = Clock::now();
      const auto found = verquill::advisors::retrieval::search_cases(store, query, cases, 20, 0);
      for (const auto& hit : found.hits) verquill::cases::match_in_chunk(query, hit.match.chunk);
      times.push_back(seconds_since(began));
      total = found.total;
    }
    std::printf("  %-28s %8zu hits  %8.1f ms\n", q.c_str(), total, 1000 * bench::median(times));
  }

  // What hybrid retrieval adds to a question: its words' search, 3 x top_k (10) deep, the words
  // in more than half the chunks left out.
  std::printf("\nask/'s search by the question's words (30 best, p50 of %zu):\n", reps);
  const Vocabulary words;
  const std::vector<std::string> questions = {
      "What did " + words.at(3) + " say about the " + words.at(150) + " " + words.at(2000) + "?",
      "Which " + words.at(0) + " " + words.at(1) + " " + words.at(2) + " " + words.at(4) + "?",
      "Where is exhibit ACME-000123 and the " + words.at(12000) + "?"};
  for (const auto& question : questions) {
    const auto query = platform::text_search::any_word_of(question);
    std::vector<double> times;
    std::size_t total = 0;
    for (std::size_t r = 0; r < reps; ++r) {
      const auto began = Clock::now();
      total = store.search(CASE_ID, query, 30, 0, 0.5).total;
      times.push_back(seconds_since(began));
    }
    std::printf("  %-52s %8zu matched  %8.1f ms\n", question.c_str(), total,
                1000 * bench::median(times));
  }
  return 0;
}
