// Large cases: the store's search through compact codes against the plain float32 scan that
// served every collection before (the peer, measured in the same process on the same data), and
// against the float32 bandwidth bound (the time to read every float32 vector once at this
// machine's single-thread read bandwidth, measured in the same run).
//
//   large_case_bench seed --store DIR --chunks N --kind random|clustered
//   large_case_bench run  --store DIR [--queries 200] [--clients 16] [--k 10] [--peer no]
//
// seed writes one collection of N unit vectors of width 1536, in batches of 1000: "random" are
// uniformly random directions; "clustered" are built as embeddings tend to be, around a shared
// direction and one of 2000 topics with noise, and the queries are drawn the same way, so that
// many vectors compete for the last places of the top 10.
//
// run is the first process after a restart, the page cache warm (it reads the files once,
// untimed, before timing what reads them): it times the first
// question (which maps the files the writes left), then --queries questions one at a time (p50,
// p99, candidates re-ranked), then --clients threads asking the same questions (questions/s),
// and reports the process's resident memory. Then the peer: every vector read out of the
// database rows into a float32 index (how a collection was loaded before, i.e. its first
// question after a restart), the same questions one at a time and from --clients threads, each
// search followed by reading its hits' texts from the database as the store does. Every
// answer of the store is checked against the peer's: the same ids, distances (bit for bit) and
// order. Figures are printed as "RESULT key=value" lines for run.sh.
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "split_mix.h"
#include "vector_store/file_index.h"
#include "vector_store/vector_index.h"
#include "vector_store/vector_store.h"

namespace {

using Clock = std::chrono::steady_clock;
using platform::vectors::RowKey;

constexpr std::size_t DIM = 1536;
constexpr std::size_t BATCH = 1000;
constexpr std::size_t TOPICS = 2000;
constexpr const char* COLLECTION = "case_large";

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const double rank = p / 100.0 * double(values.size() - 1);
  const auto lo = static_cast<std::size_t>(rank);
  const auto hi = std::min(lo + 1, values.size() - 1);
  return values[lo] + (values[hi] - values[lo]) * (rank - double(lo));
}

void normalise(std::vector<float>& v) {
  double n = 0;
  for (float x : v) n += double(x) * x;
  const float inv = float(1.0 / std::sqrt(n));
  for (float& x : v) x *= inv;
}

std::vector<float> random_unit(SplitMix& rng) {
  std::vector<float> v(DIM);
  for (float& x : v) x = rng.uniform();
  normalise(v);
  return v;
}

class Generator {
 public:
  explicit Generator(bool clustered) : clustered_(clustered) {
    if (!clustered) return;
    SplitMix rng{7};
    shared_ = random_unit(rng);
    for (std::size_t t = 0; t < TOPICS; ++t) topics_.push_back(random_unit(rng));
  }

  // Vector i of the collection (seed) or query i (a different stream).
  std::vector<float> vector(std::uint64_t i, bool query) const {
    SplitMix rng{(query ? 0xABCDEF0000000000ull : 0) + i * 2654435761ull + 1};
    std::vector<float> noise = random_unit(rng);
    if (!clustered_) return noise;
    const auto& topic = topics_[rng.next() % TOPICS];
    std::vector<float> v(DIM);
    for (std::size_t j = 0; j < DIM; ++j)
      v[j] = 0.6f * shared_[j] + 0.6f * topic[j] + 0.5f * noise[j];
    normalise(v);
    return v;
  }

 private:
  bool clustered_;
  std::vector<float> shared_;
  std::vector<std::vector<float>> topics_;
};

struct Options {
  std::string mode, store, kind = "random";
  std::size_t chunks = 100000, queries = 200, clients = 16, k = 10;
  bool peer = true;
};

void write_kind(const Options& o) {
  std::ofstream(o.store + "/bench-kind") << o.kind;
}

std::string read_kind(const Options& o) {
  std::string kind;
  std::ifstream(o.store + "/bench-kind") >> kind;
  return kind;
}

void seed(const Options& o) {
  const Generator gen(o.kind == "clustered");
  const auto start = Clock::now();
  {
    platform::vectors::VectorStore store(o.store);
    auto c = store.get_or_create_collection(COLLECTION);
    for (std::size_t first = 0; first < o.chunks; first += BATCH) {
      std::vector<std::string> ids, documents, metadatas;
      std::vector<std::vector<float>> vectors;
      for (std::size_t i = first; i < std::min(o.chunks, first + BATCH); ++i) {
        ids.push_back("chunk-" + std::to_string(i));
        documents.push_back("text of chunk " + std::to_string(i));
        metadatas.push_back("{}");
        vectors.push_back(gen.vector(i, false));
      }
      c->upsert(ids, documents, metadatas, vectors);
    }
  }
  write_kind(o);
  std::printf("seeded %zu %s chunks in %.1f s\n", o.chunks, o.kind.c_str(), ms_since(start) / 1000);
}

std::size_t rss_bytes() {
  std::ifstream status("/proc/self/status");
  std::string key;
  while (status >> key) {
    std::size_t kb;
    if (key == "VmRSS:" && status >> kb) return kb * 1024;
  }
  return 0;
}

// Single-thread read bandwidth over 1 GiB, bytes per second (best of three passes). An integer
// sum, which the compiler vectorises, so that the loop waits on memory and not on its adds.
double read_bandwidth() {
  std::vector<std::uint64_t> buffer((std::size_t{1} << 30) / sizeof(std::uint64_t), 1);
  double best = 0;
  volatile std::uint64_t sink = 0;
  for (int pass = 0; pass < 3; ++pass) {
    const auto start = Clock::now();
    std::uint64_t sum = 0;
    for (const std::uint64_t x : buffer) sum += x;
    sink = sink + sum;
    const double seconds = ms_since(start) / 1000;
    best = std::max(best, double(buffer.size() * sizeof(std::uint64_t)) / seconds);
  }
  return best;
}

// Reads the files once, untimed, so that the page cache holds them: the conditions of a question
// after a restart of the service on a machine that keeps running.
void warm(const std::vector<std::filesystem::path>& files) {
  std::vector<char> buffer(std::size_t{8} << 20);
  for (const auto& path : files) {
    std::ifstream in(path, std::ios::binary);
    while (in.read(buffer.data(), std::streamsize(buffer.size())) || in.gcount() > 0) {
    }
  }
}

template <class Ask>
double throughput(std::size_t clients, std::size_t questions, Ask&& ask) {
  std::atomic<std::size_t> next{0};
  const auto start = Clock::now();
  std::vector<std::thread> threads;
  for (std::size_t t = 0; t < clients; ++t) {
    threads.emplace_back([&] {
      for (std::size_t i; (i = next.fetch_add(1)) < questions;) ask(i);
    });
  }
  for (auto& t : threads) t.join();
  return double(questions) / (ms_since(start) / 1000);
}

void run(const Options& o) {
  const Generator gen(read_kind(o) == "clustered");
  std::vector<std::vector<float>> queries;
  for (std::size_t i = 0; i < o.queries; ++i) queries.push_back(gen.vector(i, true));

  // --- the store, as the first process after a restart
  {
    // The database too: a question reads its hits' texts there.
    std::vector<std::filesystem::path> files = {o.store + "/vectors.sqlite3"};
    for (const auto& e : std::filesystem::directory_iterator(o.store + "/vectors")) {
      files.push_back(e.path());
    }
    warm(files);
  }
  const std::size_t rss_start = rss_bytes();
  platform::vectors::VectorStore store(o.store);
  auto c = store.get_collection(COLLECTION);
  auto start = Clock::now();
  std::vector<std::vector<platform::vectors::QueryHit>> answers(o.queries);
  answers[0] = c->query(queries[0], o.k);
  const double first_ms = ms_since(start);
  const std::size_t chunks = c->count();
  const std::size_t rss_after_first = rss_bytes();
  std::printf(
      "store: %zu chunks; first question after the restart %.0f ms; resident %.0f MiB "
      "(%.0f bytes a chunk); charged %zu bytes a chunk\n",
      chunks, first_ms, double(rss_after_first) / (1 << 20),
      double(rss_after_first - rss_start) / double(chunks),
      platform::vectors::file_index_bytes(1, DIM));

  std::vector<double> times, reranked;
  for (std::size_t i = 0; i < o.queries; ++i) {
    const auto before = store.cache_stats().reranked;
    start = Clock::now();
    answers[i] = c->query(queries[i], o.k);
    times.push_back(ms_since(start));
    reranked.push_back(double(store.cache_stats().reranked - before));
  }
  const double store_p50 = percentile(times, 50), store_p99 = percentile(times, 99);
  const double store_qps =
      throughput(o.clients, o.queries, [&](std::size_t i) { (void)c->query(queries[i], o.k); });
  std::printf(
      "store: warm question p50 %.1f ms, p99 %.1f ms; %zu clients %.1f questions/s; "
      "re-ranked per question median %.0f, max %.0f\n",
      store_p50, store_p99, o.clients, store_qps, percentile(reranked, 50),
      percentile(reranked, 100));

  if (!o.peer) return;

  // --- the peer: the float32 scan over vectors copied out of the database rows
  warm({o.store + "/vectors.sqlite3"});
  start = Clock::now();
  auto plain = platform::vectors::make_exact_index(DIM);
  std::unordered_map<RowKey, std::string> ids;
  {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2((o.store + "/vectors.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY,
                        nullptr) != SQLITE_OK) {
      throw std::runtime_error("cannot open the database");
    }
    sqlite3_stmt* stmt = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM records", -1, &stmt, nullptr);
    sqlite3_step(stmt);
    plain->reserve(static_cast<std::size_t>(sqlite3_column_int64(stmt, 0)));
    sqlite3_finalize(stmt);
    sqlite3_prepare_v2(db, "SELECT row, id, vector FROM records ORDER BY row", -1, &stmt, nullptr);
    std::vector<float> v(DIM);
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      std::memcpy(v.data(), sqlite3_column_blob(stmt, 2), DIM * sizeof(float));
      const RowKey row = sqlite3_column_int64(stmt, 0);
      plain->upsert(row, v);
      ids.emplace(row, reinterpret_cast<const char*>(sqlite3_column_text(stmt, 1)));
    }
    sqlite3_finalize(stmt);
    sqlite3_close(db);
  }
  const double peer_load_ms = ms_since(start);

  // As the store does, the hits' texts are read from the database: a question is the search
  // and the fetch. One connection per thread.
  auto ask_peer = [&](std::size_t i) {
    thread_local sqlite3* db = nullptr;
    thread_local sqlite3_stmt* fetch = nullptr;
    if (db == nullptr) {
      sqlite3_open_v2((o.store + "/vectors.sqlite3").c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
      sqlite3_prepare_v2(db, "SELECT id, document, metadata FROM records WHERE row = ?1", -1,
                         &fetch, nullptr);
    }
    auto hits = plain->search(queries[i], o.k);
    std::size_t bytes = 0;
    for (const auto& hit : hits) {
      sqlite3_bind_int64(fetch, 1, hit.key);
      if (sqlite3_step(fetch) == SQLITE_ROW) bytes += std::size_t(sqlite3_column_bytes(fetch, 1));
      sqlite3_reset(fetch);
    }
    if (bytes == 0 && !hits.empty()) throw std::runtime_error("peer: hits not found");
    return hits;
  };
  std::vector<double> peer_times;
  std::size_t mismatches = 0;
  for (std::size_t i = 0; i < o.queries; ++i) {
    start = Clock::now();
    const auto want = ask_peer(i);
    peer_times.push_back(ms_since(start));
    bool same = want.size() == answers[i].size();
    for (std::size_t j = 0; same && j < want.size(); ++j) {
      same = ids.at(want[j].key) == answers[i][j].id &&
             std::memcmp(&want[j].distance, &answers[i][j].distance, sizeof(float)) == 0;
    }
    mismatches += !same;
  }
  const double peer_p50 = percentile(peer_times, 50);
  const double peer_qps =
      throughput(o.clients, o.queries, [&](std::size_t i) { (void)ask_peer(i); });
  const double bandwidth = read_bandwidth();
  const double bound_ms = double(chunks) * DIM * sizeof(float) / bandwidth * 1000;
  std::printf(
      "peer (float32 scan): load from the database rows %.0f ms; warm question p50 %.1f "
      "ms; %zu clients %.1f questions/s; charged %zu bytes a chunk\n",
      peer_load_ms, peer_p50, o.clients, peer_qps, platform::vectors::exact_index_bytes(1, DIM));
  std::printf("bound: reading %.2f GB of float32 vectors at %.1f GB/s takes %.1f ms\n",
              double(chunks) * DIM * 4 / 1e9, bandwidth / 1e9, bound_ms);
  std::printf("answers differing from the float32 scan: %zu of %zu\n", mismatches, o.queries);
  std::printf(
      "RESULT chunks=%zu first_ms=%.3f store_p50_ms=%.3f store_p99_ms=%.3f store_qps=%.3f "
      "reranked_median=%.1f reranked_max=%.1f peer_load_ms=%.3f peer_p50_ms=%.3f peer_qps=%.3f "
      "bound_ms=%.3f charged_ratio=%.4f mismatches=%zu\n",
      chunks, first_ms, store_p50, store_p99, store_qps, percentile(reranked, 50),
      percentile(reranked, 100), peer_load_ms, peer_p50, peer_qps, bound_ms,
      double(platform::vectors::file_index_bytes(1, DIM)) /
          double(platform::vectors::exact_index_bytes(1, DIM)),
      mismatches);
}

Options parse(int argc, char** argv) {
  if (argc < 2) throw std::invalid_argument("usage: large_case_bench seed|run --store DIR ...");
  Options o;
  o.mode = argv[1];
  for (int i = 2; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--store") {
      o.store = value;
    } else if (flag == "--chunks") {
      o.chunks = std::stoul(value);
    } else if (flag == "--kind") {
      o.kind = value;
    } else if (flag == "--queries") {
      o.queries = std::stoul(value);
    } else if (flag == "--clients") {
      o.clients = std::stoul(value);
    } else if (flag == "--k") {
      o.k = std::stoul(value);
    } else if (flag == "--peer") {
      o.peer = value != "no";
    } else {
      throw std::invalid_argument("unknown flag " + flag);
    }
  }
  if (o.store.empty()) throw std::invalid_argument("--store is required");
  if (o.kind != "random" && o.kind != "clustered") throw std::invalid_argument("--kind");
  return o;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const Options o = parse(argc, argv);
    if (o.mode == "seed") {
      seed(o);
    } else if (o.mode == "run") {
      run(o);
    } else {
      throw std::invalid_argument("unknown mode " + o.mode);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "large_case_bench: %s\n", e.what());
    return 1;
  }
  return 0;
}
