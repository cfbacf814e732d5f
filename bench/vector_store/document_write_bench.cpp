// What a document's text and original add to a durable replace_documents of the embedded store:
// the same documents (by default 20 chunks of 1 000 characters with vectors of width 1536, the
// text of all of them, and an incompressible original of 100 KiB, each its own) written one per
// call into four stores, without either, with the text, with the original, and with both. The
// four take turns document by document, so that the machine's drift falls on all alike.
//
//   document_write_bench [--documents 200] [--chunks 20] [--characters 1000] [--dim 1536]
//                        [--original-kib 100] [--store DIR]
//
// Prints the median and mean time of one call and the disk each store ends with, and each
// variant's ratio to the store without text and original.
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench_args.h"
#include "vector_store/vector_store.h"
#include "vector_store/write_rules.h"

namespace {

namespace fs = std::filesystem;
namespace vs = platform::vectors;
using Clock = std::chrono::steady_clock;

struct Variant {
  const char* name;
  bool content, original;
};

std::uintmax_t disk_bytes(const fs::path& directory) {
  std::uintmax_t total = 0;
  for (const auto& entry : fs::recursive_directory_iterator(directory)) {
    if (entry.is_regular_file()) total += entry.file_size();
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t documents = bench::option(argc, argv, "documents", 200);
  const std::size_t chunks = bench::option(argc, argv, "chunks", 20);
  const std::size_t characters = bench::option(argc, argv, "characters", 1000);
  const std::size_t dim = bench::option(argc, argv, "dim", 1536);
  const std::size_t original_bytes = bench::option(argc, argv, "original-kib", 100) * 1024;
  std::string root = bench::text_option(argc, argv, "store", "");
  const bool own_root = root.empty();
  if (own_root) {
    std::string pattern = (fs::temp_directory_path() / "document-write-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    root = pattern;
  }

  const std::vector<Variant> variants{{"records only", false, false},
                                      {"+ text", true, false},
                                      {"+ original", false, true},
                                      {"+ text + original", true, true}};
  std::vector<std::unique_ptr<vs::VectorStore>> stores;
  std::vector<std::shared_ptr<vs::Collection>> collections;
  for (std::size_t v = 0; v < variants.size(); ++v) {
    stores.push_back(std::make_unique<vs::VectorStore>(fs::path(root) / ("v" + std::to_string(v))));
    collections.push_back(stores.back()->get_or_create_collection("case"));
  }

  std::mt19937_64 rng(7);
  std::uniform_int_distribution<int> letter('a', 'z');
  std::normal_distribution<float> normal;
  std::vector<std::vector<double>> seconds(variants.size());
  for (std::size_t n = 0; n < documents; ++n) {
    vs::DocumentRecords d;
    d.info = {"doc-" + std::to_string(n) + ".pdf", "pdf", "", "fp", 0, chunks * characters, 0};
    std::string text;
    for (std::size_t c = 0; c < chunks; ++c) {
      std::string chunk(characters, ' ');
      for (auto& ch : chunk) ch = static_cast<char>(letter(rng));
      text += chunk;
      d.ids.push_back(d.info.source + ":" + std::to_string(c));
      d.documents.push_back(std::move(chunk));
      d.metadatas_json.push_back(R"({"source":")" + d.info.source + R"("})");
      std::vector<float> vector(dim);
      for (auto& x : vector) x = normal(rng);
      d.vectors.push_back(std::move(vector));
    }
    std::string bytes(original_bytes, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    d.info.sha256 = vs::sha256_hex(text);
    const vs::Original original{vs::sha256_hex(bytes), std::move(bytes)};
    for (std::size_t v = 0; v < variants.size(); ++v) {
      vs::DocumentRecords write = d;
      if (variants[v].content) write.content = text;
      if (variants[v].original) write.original = original;
      const auto start = Clock::now();
      collections[v]->replace_documents({write});
      seconds[v].push_back(std::chrono::duration<double>(Clock::now() - start).count());
    }
  }

  std::printf(
      "replace_documents, one document per call: %zu documents of %zu chunks x %zu characters, "
      "width %zu, originals of %zu KiB\n",
      documents, chunks, characters, dim, original_bytes / 1024);
  std::printf("%-20s %12s %12s %10s %14s\n", "variant", "median ms", "mean ms", "ratio",
              "disk MiB");
  const double base = bench::median(seconds[0]);
  for (std::size_t v = 0; v < variants.size(); ++v) {
    const double median = bench::median(seconds[v]);
    const double mean =
        std::accumulate(seconds[v].begin(), seconds[v].end(), 0.0) / static_cast<double>(documents);
    std::printf("%-20s %12.3f %12.3f %10.3f %14.1f\n", variants[v].name, 1e3 * median, 1e3 * mean,
                median / base,
                static_cast<double>(disk_bytes(fs::path(root) / ("v" + std::to_string(v)))) /
                    (1024.0 * 1024.0));
  }
  collections.clear();
  stores.clear();
  if (own_root) fs::remove_all(root);
  return 0;
}
