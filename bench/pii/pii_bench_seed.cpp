// Writes one case collection of `documents` x `chunks` chunks of `chars` ASCII characters each
// (chunk ids and metadata as ingestion writes them) into the store at `dir`, and prints the
// corpus's text size in bytes.
//
//   pii_bench_seed DIR CASE_ID DOCUMENTS CHUNKS_PER_DOCUMENT CHUNK_CHARS
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "vector_store/vector_store.h"

// Generates word text chunk by chunk and upserts it in batches, so memory holds one batch rather
// than the corpus. Four parallel vectors carry the pending rows, and the flush lambda writes and
// empties them together. The generator starts from a fixed seed and runs on across documents, so
// equal arguments give equal texts.
int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr,
                 "usage: pii_bench_seed DIR CASE_ID DOCUMENTS CHUNKS_PER_DOCUMENT CHUNK_CHARS\n");
    return 2;
  }
  const std::string case_id = argv[2];
  const long documents = std::atol(argv[3]), chunks = std::atol(argv[4]),
             chars = std::atol(argv[5]);
  platform::vectors::VectorStore store(argv[1]);
  auto collection = store.get_or_create_collection("case_" + case_id);
  static const char* WORDS[] = {"claimant", "address", "invoice", "telephone", "witness",
                                "contract", "account", "hearing", "exhibit",   "deposition"};
  std::vector<std::string> ids, texts, metadatas;
  std::vector<std::vector<float>> vectors;
  unsigned long long bytes = 0;
  // Must be nonzero: the xorshift steps below turn zero into zero, which would pick the first word
  // forever.
  std::uint64_t seed = 88172645463325252ull;
  const auto flush = [&] {
    collection->upsert(ids, texts, metadatas, vectors);
    ids.clear(), texts.clear(), metadatas.clear(), vectors.clear();
  };
  for (long d = 0; d < documents; ++d) {
    const std::string source = "document_" + std::to_string(d) + ".txt";
    for (long c = 0; c < chunks; ++c) {
      std::string text;
      text.reserve(static_cast<std::size_t>(chars));
      // Overshoots by whole words, then the resize trims: for 10 characters, "claimant " gives 9,
      // so another word is added and cut after one letter.
      while (static_cast<long>(text.size()) < chars) {
        seed ^= seed << 13, seed ^= seed >> 7, seed ^= seed << 17;
        text += WORDS[seed % 10];
        text += ' ';
      }
      text.resize(static_cast<std::size_t>(chars));
      bytes += text.size();
      ids.push_back(case_id + ":" + source + ":" + std::to_string(c));
      metadatas.push_back(nlohmann::ordered_json{
          {"case_id", case_id},
          {"source", source},
          {"chunk_index", c}}.dump());
      texts.push_back(std::move(text));
      vectors.push_back({1.0f, 0.0f, 0.0f, 0.0f});
      if (ids.size() == 5000) flush();
    }
  }
  // Writes the last partial batch: 12000 chunks flush twice in the loop and leave 2000 here.
  if (!ids.empty()) flush();
  std::printf("%llu\n", bytes);
  return 0;
}
