// Vector cache benchmark: many cases queried round-robin under a memory budget, and query
// latency with a warm cache, a cold one and none (streaming).
//
//   vector_cache_bench seed     --store DIR --cases C --chunks N [--dim 1536]
//   vector_cache_bench answers  --store DIR --cases C --rounds R --out FILE
//                               [--check FILE] [--reopen-every G]
//   vector_cache_bench latency  --store DIR --chunks 10000,100000 [--queries Q] [--dim 1536]
//
// seed writes cases "case_0".."case_{C-1}" of N chunks each through the store's own API
// (batches of 500, random unit vectors that depend only on case and chunk), skipping the cases
// already complete. answers queries every case once per round (k = 10), round-robin, under the
// budget VECTOR_CACHE_BYTES (environment, same syntax as the service; absent means no budget),
// writes the answers to FILE and, with --check, compares them with an earlier run's; it prints
// peak resident memory (VmHWM) and the cache counters. --reopen-every G opens a fresh store for
// every G cases (cases in order instead of round-robin), so that a run without a budget need not
// hold every case in memory at once. latency makes two cases of each size and prints the median
// query latency warm (resident), cold (each query loads its case, evicting the other) and
// streamed (a budget of 0), next to the bounds measured in the same run: one in-memory scan of
// the case's vectors, and one read of them from the database.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "backend/settings.h"
#include "vector_store/distance.h"
#include "vector_store/file_index.h"
#include "vector_store/vector_index.h"
#include "vector_store/vector_store.h"

namespace {

using platform::vectors::CacheStats;
using platform::vectors::QueryHit;
using platform::vectors::StoreOptions;
using platform::vectors::VectorStore;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::size_t SEED_BATCH = 500;
constexpr std::size_t K = 10;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double median(std::vector<double> values) {
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 ? values[mid] : (values[mid - 1] + values[mid]) / 2.0;
}

long peak_rss_kb() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return 0;
}

// A unit vector that depends only on (stream, index): splitmix64 for speed, since seeding
// generates billions of values.
void unit_vector(std::uint64_t stream, std::uint64_t index, float* out, std::size_t dim) {
  std::uint64_t state = stream * 0x9E3779B97F4A7C15ull ^ (index + 1) * 0xBF58476D1CE4E5B9ull;
  double norm = 0.0;
  for (std::size_t j = 0; j < dim; ++j) {
    std::uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    out[j] = static_cast<float>(static_cast<double>(z >> 40) / double(1ull << 24) * 2.0 - 1.0);
    norm += double(out[j]) * out[j];
  }
  const auto scale = static_cast<float>(1.0 / std::sqrt(norm));
  for (std::size_t j = 0; j < dim; ++j) out[j] *= scale;
}

std::vector<float> query_vector(std::size_t case_index, std::size_t round, std::size_t dim) {
  std::vector<float> q(dim);
  unit_vector(1'000'000'007ull + case_index, round, q.data(), dim);
  return q;
}

std::string case_name(std::size_t i) {
  std::string name = "case_";
  name += std::to_string(i);
  return name;
}

struct Args {
  std::string command;
  std::map<std::string, std::string> options;

  std::string text(const std::string& key, const std::string& fallback = "") const {
    auto it = options.find(key);
    return it == options.end() ? fallback : it->second;
  }
  std::size_t number(const std::string& key, std::size_t fallback) const {
    auto it = options.find(key);
    return it == options.end() ? fallback : std::stoul(it->second);
  }
};

std::vector<std::size_t> parse_sizes(const std::string& text) {
  std::vector<std::size_t> sizes;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) sizes.push_back(std::stoul(item));
  }
  return sizes;
}

// Writes `chunks` records into `name` unless it holds them already; seconds spent.
double seed_case(VectorStore& store, const std::string& name, std::uint64_t stream,
                 std::size_t chunks, std::size_t dim) {
  auto collection = store.get_or_create_collection(name);
  const std::size_t have = collection->count();
  if (have >= chunks) return 0.0;
  const auto start = Clock::now();
  std::vector<std::string> ids, documents, metadatas;
  std::vector<std::vector<float>> vectors;
  for (std::size_t first = have; first < chunks; first += SEED_BATCH) {
    const std::size_t n = std::min(SEED_BATCH, chunks - first);
    ids.resize(n);
    documents.resize(n);
    metadatas.resize(n);
    vectors.resize(n, std::vector<float>(dim));
    for (std::size_t i = 0; i < n; ++i) {
      const std::size_t chunk = first + i;
      ids[i] = name + ":doc.txt:" + std::to_string(chunk);
      documents[i] = "chunk " + std::to_string(chunk) + " of " + name;
      metadatas[i] = R"({"case_id":")" + name + R"(","source":"doc.txt","chunk_index":)" +
                     std::to_string(chunk) + "}";
      unit_vector(stream, chunk, vectors[i].data(), dim);
    }
    collection->upsert(ids, documents, metadatas, vectors);
  }
  return std::chrono::duration<double>(Clock::now() - start).count();
}

int seed(const Args& args) {
  const std::size_t cases = args.number("--cases", 1000);
  const std::size_t chunks = args.number("--chunks", 2000);
  const std::size_t dim = args.number("--dim", 1536);
  VectorStore store(args.text("--store"));
  const auto start = Clock::now();
  std::size_t written = 0;
  for (std::size_t i = 0; i < cases; ++i) {
    if (seed_case(store, case_name(i), i, chunks, dim) > 0.0) written += chunks;
    if ((i + 1) % 50 == 0 || i + 1 == cases) {
      const double s = ms_since(start) / 1000.0;
      std::printf("seed: %zu/%zu cases, %.0f s, %.0f chunks/s\n", i + 1, cases, s,
                  s > 0 ? double(written) / s : 0.0);
      std::fflush(stdout);
    }
  }
  return 0;
}

std::optional<std::size_t> budget_from_environment() {
  const char* value = std::getenv("VECTOR_CACHE_BYTES");
  if (value == nullptr) return std::nullopt;
  return static_cast<std::size_t>(
      verquill::settings::parse_byte_count("VECTOR_CACHE_BYTES", value));
}

// One line per answer: case, round, then id and distance (exact, as hex float) of every hit.
std::string answer_line(std::size_t case_index, std::size_t round,
                        const std::vector<QueryHit>& hits) {
  std::string line = std::to_string(case_index) + " " + std::to_string(round);
  char distance[32];
  for (const auto& hit : hits) {
    std::snprintf(distance, sizeof distance, "%a", static_cast<double>(hit.distance));
    line += " " + hit.id + " " + distance;
  }
  return line;
}

int answers(const Args& args) {
  const std::size_t cases = args.number("--cases", 1000);
  const std::size_t rounds = args.number("--rounds", 2);
  const std::size_t reopen_every = args.number("--reopen-every", 0);
  const auto budget = budget_from_environment();
  StoreOptions options;
  if (budget) options.cache_bytes = *budget;

  std::vector<std::string> lines(cases * rounds);
  std::vector<double> latencies;
  latencies.reserve(cases * rounds);
  CacheStats totals;
  auto add = [&](const CacheStats& s) {
    totals.hits += s.hits;
    totals.misses += s.misses;
    totals.streamed += s.streamed;
    totals.evictions += s.evictions;
    totals.resident_bytes = std::max(totals.resident_bytes, s.resident_bytes);
  };
  std::optional<VectorStore> store;
  std::size_t dim = 0;
  auto ask = [&](std::size_t i, std::size_t round) {
    auto collection = store->get_collection(case_name(i));
    if (dim == 0) dim = collection->dimension();
    const auto q = query_vector(i, round, dim);
    const auto start = Clock::now();
    const auto hits = collection->query(q, K);
    latencies.push_back(ms_since(start));
    lines[i * rounds + round] = answer_line(i, round, hits);
  };
  const auto start = Clock::now();
  if (reopen_every > 0) {
    for (std::size_t first = 0; first < cases; first += reopen_every) {
      store.emplace(args.text("--store"), options);
      for (std::size_t i = first; i < std::min(cases, first + reopen_every); ++i) {
        for (std::size_t round = 0; round < rounds; ++round) ask(i, round);
      }
      add(store->cache_stats());
      store.reset();
    }
  } else {
    store.emplace(args.text("--store"), options);
    for (std::size_t round = 0; round < rounds; ++round) {
      for (std::size_t i = 0; i < cases; ++i) ask(i, round);
    }
    add(store->cache_stats());
  }
  const double seconds = ms_since(start) / 1000.0;

  std::ofstream out(args.text("--out"));
  for (const auto& line : lines) out << line << '\n';
  out.close();

  std::size_t mismatches = 0;
  if (const std::string check = args.text("--check"); !check.empty()) {
    std::ifstream in(check);
    std::size_t n = 0;
    for (std::string line; std::getline(in, line); ++n) {
      if (n >= lines.size() || line != lines[n]) {
        if (mismatches++ < 3) std::printf("MISMATCH line %zu\n", n + 1);
      }
    }
    if (n != lines.size()) ++mismatches;
  }

  const double peak_mib = double(peak_rss_kb()) / 1024.0;
  std::printf("answers: %zu cases x %zu rounds in %.1f s; budget %s; median query %.2f ms\n", cases,
              rounds, seconds, budget ? (std::to_string(*budget >> 20) + " MiB").c_str() : "none",
              median(latencies));
  std::printf(
      "  cache: hits %llu, misses %llu (streamed %llu), evictions %llu, "
      "most resident %.1f MiB\n",
      static_cast<unsigned long long>(totals.hits), static_cast<unsigned long long>(totals.misses),
      static_cast<unsigned long long>(totals.streamed),
      static_cast<unsigned long long>(totals.evictions), double(totals.resident_bytes) / (1 << 20));
  std::printf("  peak RSS (VmHWM) %.1f MiB", peak_mib);
  if (budget) {
    const double bound = double(*budget) / (1 << 20) + 100.0;
    std::printf(" = %.2f x the bound of budget + 100 MiB (%.0f MiB): %s", peak_mib / bound, bound,
                peak_mib <= bound ? "within" : "OVER");
  }
  std::printf("\n");
  if (!args.text("--check").empty()) {
    std::printf("  answers vs %s: %s (%zu mismatching)\n", args.text("--check").c_str(),
                mismatches == 0 ? "all identical" : "DIFFERENT", mismatches);
  }
  return mismatches == 0 ? 0 : 1;
}

// Median time of reading every vector of `name` from the database with a bare SELECT: the
// floor under a load or a streamed scan.
double read_floor_ms(const fs::path& store_dir, const std::string& name, int repeats) {
  sqlite3* db = nullptr;
  const std::string file = (store_dir / "vectors.sqlite3").string();
  if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    throw std::runtime_error("cannot open " + file);
  }
  sqlite3_stmt* stmt = nullptr;
  sqlite3_prepare_v2(db,
                     "SELECT vector FROM records WHERE collection = "
                     "(SELECT id FROM collections WHERE name = ?1) ORDER BY row",
                     -1, &stmt, nullptr);
  std::vector<double> times;
  float sink = 0.0f;
  for (int r = 0; r < repeats; ++r) {
    sqlite3_bind_text(stmt, 1, name.c_str(), -1, SQLITE_TRANSIENT);
    const auto start = Clock::now();
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      const auto* blob = static_cast<const unsigned char*>(sqlite3_column_blob(stmt, 0));
      sink += static_cast<float>(blob[0]);
    }
    times.push_back(ms_since(start));
    sqlite3_reset(stmt);
  }
  sqlite3_finalize(stmt);
  sqlite3_close(db);
  if (sink < 0) std::printf(" ");
  return median(times);
}

// Median time of one scan of n in-memory vectors with the store's kernel: the floor under a
// warm query.
double scan_floor_ms(std::size_t n, std::size_t dim, int repeats) {
  std::vector<float> rows(n * dim);
  for (std::size_t i = 0; i < n; ++i) unit_vector(7, i, rows.data() + i * dim, dim);
  const auto q = query_vector(0, 0, dim);
  std::vector<float> out(n);
  std::vector<double> times;
  for (int r = 0; r < repeats; ++r) {
    const auto start = Clock::now();
    platform::vectors::squared_l2_rows(q.data(), rows.data(), n, dim, out.data());
    times.push_back(ms_since(start));
  }
  return median(times);
}

int latency(const Args& args) {
  const std::size_t dim = args.number("--dim", 1536);
  const std::size_t queries = args.number("--queries", 20);
  const fs::path root = args.text("--store");
  std::printf("latency: k = %zu, width %zu, kernel %s, %zu queries per figure\n", K, dim,
              platform::vectors::distance_kernel_name(), queries);
  for (const std::size_t n : parse_sizes(args.text("--chunks", "10000,100000"))) {
    const fs::path dir = root / ("n" + std::to_string(n));
    {
      VectorStore store(dir);
      const double a = seed_case(store, "a", 1, n, dim);
      const double b = seed_case(store, "b", 2, n, dim);
      if (a + b > 0) std::printf("  n=%zu: seeded 2 cases in %.1f s\n", n, a + b);
    }
    const std::size_t one_case = platform::vectors::file_index_bytes(n, dim);
    auto run = [&](std::size_t budget, bool alternate) {
      StoreOptions options;
      options.cache_bytes = budget;
      VectorStore store(dir, options);
      auto a = store.get_collection("a");
      auto b = store.get_collection("b");
      if (!alternate) a->query(query_vector(0, 0, dim), K);  // load once: warm from here on
      std::vector<double> times;
      for (std::size_t i = 0; i < queries; ++i) {
        auto& c = alternate && i % 2 ? b : a;
        const auto q = query_vector(i, 1, dim);
        const auto start = Clock::now();
        c->query(q, K);
        times.push_back(ms_since(start));
      }
      const CacheStats s = store.cache_stats();
      return std::make_pair(median(times), s);
    };
    const auto [warm, warm_stats] = run(SIZE_MAX, false);
    const auto [cold, cold_stats] = run(one_case, true);
    const auto [streamed, streamed_stats] = run(0, true);
    const double scan = scan_floor_ms(n, dim, 5);
    const double read = read_floor_ms(dir, "a", 3);
    std::printf("  n=%zu (%.0f MiB of vectors per case)\n", n, double(one_case) / (1 << 20));
    std::printf("    warm     median %8.2f ms  = %5.2f x one in-memory scan (%.2f ms); hits %llu\n",
                warm, warm / scan, scan, static_cast<unsigned long long>(warm_stats.hits));
    std::printf(
        "    cold     median %8.2f ms  = %5.2f x one read from the database (%.2f ms); "
        "misses %llu, evictions %llu\n",
        cold, cold / read, read, static_cast<unsigned long long>(cold_stats.misses),
        static_cast<unsigned long long>(cold_stats.evictions));
    std::printf(
        "    streamed median %8.2f ms  = %5.2f x one read from the database; streamed %llu\n",
        streamed, streamed / read, static_cast<unsigned long long>(streamed_stats.streamed));
    std::fflush(stdout);
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) try {
  Args args;
  if (argc < 2) throw std::invalid_argument("usage: vector_cache_bench seed|answers|latency ...");
  args.command = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) args.options[argv[i]] = argv[i + 1];
  if (args.text("--store").empty()) throw std::invalid_argument("--store DIR is required");
  if (args.command == "seed") return seed(args);
  if (args.command == "answers") return answers(args);
  if (args.command == "latency") return latency(args);
  throw std::invalid_argument("unknown command " + args.command);
} catch (const std::exception& e) {
  std::fprintf(stderr, "vector_cache_bench: %s\n", e.what());
  return 2;
}
