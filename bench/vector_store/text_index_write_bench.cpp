// What the full-text index adds to the embedded store's durable writes, and what it takes on
// disk: documents of case-like prose (by default 300 documents of 20 chunks of about 1 000
// characters, vectors of width 1536) written one per call by replace_documents, then each
// written again as a new version in which every fourth chunk changed (the others are rewritten
// as they were). Prints the median and mean time of a call of each kind, wall-clock and the
// calling thread's CPU time (which leaves out the waits for the disk, and so varies far less on
// a busy machine; the index's cost is CPU: the words of every text written), and the database's
// pages by what they hold (dbstat): the records, the texts of their chunks, and the full-text
// index's tables (none for a store without one).
//
//   text_index_write_bench [--documents 300] [--chunks 20] [--characters 1000] [--dim 1536]
//                          [--store DIR] [--keep 1]
//
// With --keep 1 the store is left in DIR: opened again by a build whose store has the index, a
// store written without one has it built at its first search; `--open DIR` does that and prints
// the store's log lines of the build and the time of that search.
#include <sqlite3.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <numeric>
#include <random>
#include <string>
#include <vector>

#include "bench_args.h"
#include "bench_corpus.h"
#include "text_search/query.h"
#include "vector_store/vector_store.h"
#include "vector_store/write_rules.h"

namespace {

namespace fs = std::filesystem;
namespace vs = platform::vectors;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double thread_cpu_seconds() {
  timespec now{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return static_cast<double>(now.tv_sec) + 1e-9 * static_cast<double>(now.tv_nsec);
}

// Wall-clock and CPU seconds of each call.
struct Times {
  std::vector<double> wall, cpu;
  template <class Call>
  void time(Call&& call) {
    const auto start = Clock::now();
    const double cpu_start = thread_cpu_seconds();
    call();
    cpu.push_back(thread_cpu_seconds() - cpu_start);
    wall.push_back(seconds_since(start));
  }
};

// Bytes of the database's pages by what they hold: "records", "text index" (the FTS5 tables
// text_<id> and their shadow tables), "other".
std::map<std::string, double> page_bytes(const fs::path& file, double* text_bytes) {
  std::map<std::string, double> out;
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    std::fprintf(stderr, "open %s: %s\n", file.c_str(), sqlite3_errmsg(db));
    sqlite3_close(db);
    return out;
  }
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db, "SELECT name, sum(pgsize) FROM dbstat GROUP BY name", -1, &stmt, nullptr);
  while (sqlite3_step(stmt) == SQLITE_ROW) {
    const std::string name = reinterpret_cast<const char*>(sqlite3_column_text(stmt, 0));
    const double bytes = sqlite3_column_double(stmt, 1);
    const bool index = name.starts_with("text_");
    const bool records = name == "records" || name.starts_with("records_") ||
                         name.starts_with("sqlite_autoindex_records");
    out[index ? "text index" : records ? "records" : "other"] += bytes;
  }
  sqlite3_finalize(stmt);
  sqlite3_prepare_v2(db, "SELECT sum(length(CAST(document AS BLOB))) FROM records", -1, &stmt,
                     nullptr);
  if (sqlite3_step(stmt) == SQLITE_ROW) *text_bytes = sqlite3_column_double(stmt, 0);
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  return out;
}

void print_times(const char* what, const Times& times, std::size_t chunks) {
  auto mean = [](const std::vector<double>& seconds) {
    return std::accumulate(seconds.begin(), seconds.end(), 0.0) /
           static_cast<double>(seconds.size());
  };
  std::printf(
      "%-36s wall: median %7.3f ms, mean %7.3f ms (%5.0f chunks/s); CPU: median %7.3f ms, "
      "mean %7.3f ms\n",
      what, 1e3 * bench::median(times.wall), 1e3 * mean(times.wall),
      static_cast<double>(chunks) / mean(times.wall), 1e3 * bench::median(times.cpu),
      1e3 * mean(times.cpu));
}

// Opens a store written before and times its first full-text search, which builds the index
// when the store has none yet.
int open_and_search(const fs::path& directory) {
  vs::StoreOptions options;
  options.log = [](vs::LogLevel level, const std::string& line) {
    if (level != vs::LogLevel::debug) std::printf("  log: %s\n", line.c_str());
  };
  vs::VectorStore store(directory, options);
  for (const auto& name : store.list_collections()) {
    auto c = store.get_collection(name);
    const auto query = platform::text_search::parse_query("breach* AND damages*");
    auto start = Clock::now();
    const auto first = c->search_text(query, 10, 0);
    const double first_ms = 1e3 * seconds_since(start);
    start = Clock::now();
    const auto again = c->search_text(query, 10, 0);
    std::printf(
        "collection %s: %zu records; first search %.1f ms (%zu matched), the next %.1f ms\n",
        name.c_str(), c->count(), first_ms, first.total, 1e3 * seconds_since(start));
    (void)again;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (const std::string open = bench::text_option(argc, argv, "open", ""); !open.empty()) {
    return open_and_search(open);
  }
  const std::size_t documents = bench::option(argc, argv, "documents", 300);
  const std::size_t chunks = bench::option(argc, argv, "chunks", 20);
  const std::size_t characters = bench::option(argc, argv, "characters", 1000);
  const std::size_t dim = bench::option(argc, argv, "dim", 1536);
  const bool keep = bench::option(argc, argv, "keep", 0) != 0;
  std::string root = bench::text_option(argc, argv, "store", "");
  const bool own_root = root.empty();
  if (own_root) {
    std::string pattern = (fs::temp_directory_path() / "text-index-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      return 1;
    }
    root = pattern;
  }

  std::mt19937_64 rng(11);
  std::normal_distribution<float> normal;
  auto document = [&](std::size_t n) {
    vs::DocumentRecords d;
    d.info = {"case/doc-" + std::to_string(n) + ".pdf", "pdf", "", "fp", 0, chunks * characters, 0};
    for (std::size_t c = 0; c < chunks; ++c) {
      d.ids.push_back(d.info.source + ":" + std::to_string(c));
      d.documents.push_back(bench::make_text(rng, characters));
      d.metadatas_json.push_back(R"({"source":")" + d.info.source + R"("})");
      std::vector<float> vector(dim);
      for (auto& x : vector) x = normal(rng);
      d.vectors.push_back(std::move(vector));
    }
    d.info.sha256 = vs::sha256_hex(d.documents.front());
    return d;
  };
  std::vector<vs::DocumentRecords> written;
  Times first, again;
  {
    vs::VectorStore store(root);
    auto c = store.get_or_create_collection("case");
    for (std::size_t n = 0; n < documents; ++n) {
      written.push_back(document(n));
      first.time([&] { c->replace_documents({written.back()}); });
    }
    for (std::size_t n = 0; n < documents; ++n) {
      auto& d = written[n];
      for (std::size_t i = n % 4; i < chunks; i += 4)
        d.documents[i] = bench::make_text(rng, characters);
      d.info.fingerprint = "fp2";
      again.time([&] { c->replace_documents({d}); });
    }
  }
  std::printf(
      "replace_documents, one document per call: %zu documents of %zu chunks x %zu characters, "
      "width %zu\n",
      documents, chunks, characters, dim);
  print_times("new documents", first, chunks);
  print_times("new versions (1 chunk in 4 changed)", again, chunks);
  double text_bytes = 0;
  const auto pages = page_bytes(fs::path(root) / "vectors.sqlite3", &text_bytes);
  std::printf("database pages: ");
  for (const auto& [what, bytes] : pages)
    std::printf("%s %.1f MiB; ", what.c_str(), bytes / 1048576);
  std::printf("\nchunk texts %.1f MiB; text index / chunk texts = %.3f\n", text_bytes / 1048576,
              pages.contains("text index") ? pages.at("text index") / text_bytes : 0.0);
  if (own_root && !keep) fs::remove_all(root);
  if (keep) std::printf("store kept in %s\n", root.c_str());
  return 0;
}
