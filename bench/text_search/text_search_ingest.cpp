// Writes a stored corpus (corpus_file.h) into a fresh embedded store through
// Collection::replace_documents, several documents a call, and prints how fast. Only the calls
// are timed (reading the corpus file is not). It needs nothing but the store, so that the same
// source built against an older store (one without the full-text index) measures that store's
// write path on the same documents: see bench/text_search/before.
//
//   text_search_ingest --corpus FILE --store DIR [--chunks N (all)] [--batch-chunks 1024]
//                      [--width 4] [--content yes|no] [--collection case_bench]
//
// Prints one line: RESULT chunks=... documents=... calls=... seconds=... chunks_per_s=...
// text_mb_per_s=... text_bytes=... db_bytes=...
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "bench_args.h"
#include "corpus_file.h"
#include "vector_store/vector_store.h"

namespace {
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
}  // namespace

int main(int argc, char** argv) try {
  const std::string corpus = bench::text_option(argc, argv, "corpus", "");
  const std::string store_dir = bench::text_option(argc, argv, "store", "");
  if (corpus.empty() || store_dir.empty()) {
    std::fprintf(stderr, "usage: text_search_ingest --corpus FILE --store DIR [--chunks N] ...\n");
    return 2;
  }
  const std::size_t limit = bench::option(argc, argv, "chunks", SIZE_MAX);
  const std::size_t batch_chunks = bench::option(argc, argv, "batch-chunks", 1024);
  const std::size_t width = bench::option(argc, argv, "width", 4);
  const bool with_text = bench::text_option(argc, argv, "content", "yes") != "no";
  const std::string name = bench::text_option(argc, argv, "collection", "case_bench");

  std::size_t documents = 0, calls = 0;
  double seconds = 0;
  bench::corpus::DocumentFeed feed(corpus, width, limit);
  {
    platform::vectors::VectorStore store(store_dir);
    auto collection = store.get_or_create_collection(name);
    for (;;) {
      const auto batch = feed.next_batch(batch_chunks, with_text);
      if (batch.empty()) break;
      const auto start = Clock::now();
      collection->replace_documents(batch);
      seconds += std::chrono::duration<double>(Clock::now() - start).count();
      documents += batch.size();
      ++calls;
    }
    if (collection->count() != feed.chunks_fed()) {
      std::fprintf(stderr, "the store holds %zu records, %zu were written\n", collection->count(),
                   feed.chunks_fed());
      return 1;
    }
  }
  std::uintmax_t db_bytes = 0;
  for (const auto& entry : fs::recursive_directory_iterator(store_dir)) {
    if (entry.is_regular_file()) db_bytes += entry.file_size();
  }
  std::printf(
      "RESULT chunks=%zu documents=%zu calls=%zu seconds=%.3f chunks_per_s=%.0f "
      "text_mb_per_s=%.2f text_bytes=%zu db_bytes=%ju\n",
      feed.chunks_fed(), documents, calls, seconds, double(feed.chunks_fed()) / seconds,
      double(feed.text_bytes_fed()) / 1e6 / seconds, feed.text_bytes_fed(), db_bytes);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "text_search_ingest: %s\n", e.what());
  return 1;
}
