// The store kept in PostgreSQL beside the embedded SQLite store, on the same data in the same
// run, and beside psql's own binary COPY of the vectors (the fastest a client can read them out).
//
//   postgres_bench --url URL --work DIR [--sizes 10000,100000] [--rounds 3] [--queries 200]
//                  [--k 10] [--doc-chunks 1024] [--text-bytes 1000] [--psql psql]
//                  [--settle no|yes]
//
// For each size, one collection of random unit vectors of width 1536 (fixed seed) with case-like
// chunk texts of about --text-bytes and small JSON metadata is written to both stores through
// Collection::replace_documents, one document of --doc-chunks chunks per call (as the service
// writes), the two stores taking turns document by document; only the calls are timed. With
// --settle yes the server's tables are then vacuumed and analysed, as autovacuum leaves them a
// while after the writes (by default they are read right after, with stale statistics). Then,
// --rounds times, each with fresh store objects:
//   - PostgreSQL, cold: a new store over an empty cache directory; the first question (one binary
//     COPY of the vectors, the local files built and mapped, the search, the hits' texts);
//     then --queries questions one at a time (warm: p50, p99);
//   - SQLite, cold: a new store whose vector files exist (mapped on the first question), then the
//     same questions warm; and a new store whose vector files were removed, so that the first
//     question builds them from the database;
//   - psql: `\copy (SELECT seq, vector ...) TO '/dev/null' WITH (FORMAT binary)` of the same
//     rows, the whole psql run timed, and `SELECT 1` alone (psql's start-up and connection).
// The two stores' answers to every warm question are compared (same ids in the same order).
// Every figure is printed per round; the summary gives medians and the ratios against the goals.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench_corpus.h"
#include "split_mix.h"
#include "vector_store/postgres_store.h"
#include "vector_store/vector_store.h"

namespace {

namespace fs = std::filesystem;
namespace vs = platform::vectors;
using Clock = std::chrono::steady_clock;

constexpr std::size_t DIM = 1536;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::sort(values.begin(), values.end());
  const double rank = p / 100.0 * double(values.size() - 1);
  const auto lo = static_cast<std::size_t>(rank);
  const auto hi = std::min(lo + 1, values.size() - 1);
  return values[lo] + (values[hi] - values[lo]) * (rank - double(lo));
}

double median(const std::vector<double>& values) {
  return percentile(values, 50);
}

// Vector i of the collection, or question i (another stream).
std::vector<float> unit_vector(std::uint64_t i, bool question) {
  SplitMix rng{(question ? 0xABCDEF0000000000ull : 0) + i * 2654435761ull + 1};
  std::vector<float> v(DIM);
  double norm = 0;
  for (float& x : v) {
    x = rng.uniform();
    norm += double(x) * x;
  }
  const float inv = float(1.0 / std::sqrt(norm));
  for (float& x : v) x *= inv;
  return v;
}

struct Options {
  std::string url, work, psql = "psql";
  std::vector<std::size_t> sizes = {10000, 100000};
  std::size_t rounds = 3, queries = 200, k = 10, doc_chunks = 1024, text_bytes = 1000;
  bool settle = false;
};

// Document `d` of a collection of `total` chunks: chunks d*doc_chunks onwards.
vs::DocumentRecords make_document(const Options& o, std::size_t d, std::size_t total) {
  vs::DocumentRecords doc;
  char source[64];
  std::snprintf(source, sizeof source, "docs/report-%05zu.txt", d);
  doc.info.source = source;
  doc.info.format = "text";
  doc.info.sha256 = std::string(64, 'a' + char(d % 6));
  doc.info.fingerprint = doc.info.sha256;
  doc.info.ingested_at_ms = 1700000000000 + std::int64_t(d);
  std::mt19937_64 rng(d + 1);
  const std::size_t first = d * o.doc_chunks, end = std::min(total, first + o.doc_chunks);
  std::size_t offset = 0;
  for (std::size_t i = first; i < end; ++i) {
    doc.ids.push_back(std::string(source) + "#" + std::to_string(i - first));
    doc.documents.push_back(bench::make_text(rng, o.text_bytes));
    char meta[256];
    std::snprintf(meta, sizeof meta,
                  R"({"source":"%s","chunk":%zu,"start":%zu,"end":%zu,"format":"text"})", source,
                  i - first, offset, offset + doc.documents.back().size());
    offset += doc.documents.back().size();
    doc.info.characters += doc.documents.back().size();
    doc.metadatas_json.push_back(meta);
    doc.vectors.push_back(unit_vector(i, false));
  }
  doc.info.chunks = doc.ids.size();
  return doc;
}

// Log lines of a store, kept for checking what a question did.
struct LogCapture {
  std::mutex mutex;
  std::vector<std::string> lines;
  vs::StoreOptions options() {
    vs::StoreOptions o;
    o.log = [this](vs::LogLevel level, const std::string& line) {
      std::lock_guard lock(mutex);
      lines.push_back(line);
      if (level == vs::LogLevel::warning) std::fprintf(stderr, "store warning: %s\n", line.c_str());
    };
    return o;
  }
  bool saw(const std::string& part) {
    std::lock_guard lock(mutex);
    for (const auto& l : lines)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
};

std::unique_ptr<vs::PostgresVectorStore> open_postgres(const Options& o, const fs::path& cache,
                                                       LogCapture* log) {
  vs::PostgresStoreOptions pg;
  pg.primary_url = o.url;
  pg.cache_directory = cache;
  return std::make_unique<vs::PostgresVectorStore>(pg, log ? log->options() : vs::StoreOptions{});
}

std::string collection_name(std::size_t n) {
  return "bench_" + std::to_string(n);
}

// Writes the collection of `n` chunks to both stores; milliseconds spent in each store's calls.
std::pair<double, double> ingest(const Options& o, std::size_t n, const fs::path& sqlite_dir) {
  const fs::path cache = fs::path(o.work) / "pg-cache-ingest";
  vs::VectorStore sqlite(sqlite_dir);
  auto pg = open_postgres(o, cache, nullptr);
  auto sc = sqlite.get_or_create_collection(collection_name(n));
  auto pc = pg->get_or_create_collection(collection_name(n));
  double sqlite_ms = 0, pg_ms = 0;
  const std::size_t docs = (n + o.doc_chunks - 1) / o.doc_chunks;
  for (std::size_t d = 0; d < docs; ++d) {
    const std::vector<vs::DocumentRecords> batch{make_document(o, d, n)};
    // Taking turns, so that the machine's noise falls on both alike.
    for (int turn = 0; turn < 2; ++turn) {
      const bool pg_turn = (turn == 0) == (d % 2 == 0);
      const auto start = Clock::now();
      (pg_turn ? pc : sc)->replace_documents(batch);
      (pg_turn ? pg_ms : sqlite_ms) += ms_since(start);
    }
  }
  if (sc->count() != n || pc->count() != n)
    throw std::runtime_error("ingestion left " + std::to_string(sc->count()) + " and " +
                             std::to_string(pc->count()) + " records, expected " +
                             std::to_string(n));
  return {sqlite_ms, pg_ms};
}

struct Latencies {
  double first_ms = 0;
  std::vector<double> warm_ms;
  std::vector<std::vector<std::string>> answers;
};

Latencies ask(const Options& o, vs::Collection& c) {
  Latencies out;
  const auto first = unit_vector(0, true);
  const auto start = Clock::now();
  const auto hits = c.query(first, o.k);
  out.first_ms = ms_since(start);
  if (hits.size() != o.k) throw std::runtime_error("the first question found too few hits");
  for (std::size_t q = 1; q <= o.queries; ++q) {
    const auto v = unit_vector(q, true);
    const auto t = Clock::now();
    const auto h = c.query(v, o.k);
    out.warm_ms.push_back(ms_since(t));
    auto& ids = out.answers.emplace_back();
    for (const auto& hit : h) ids.push_back(hit.id);
  }
  return out;
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string run_output(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::string out;
  char buffer[256];
  while (std::fgets(buffer, sizeof buffer, pipe)) out += buffer;
  if (pclose(pipe) != 0) throw std::runtime_error("failed: " + command);
  while (!out.empty() && (out.back() == '\n' || out.back() == ' ')) out.pop_back();
  return out;
}

double time_command(const std::string& command) {
  const auto start = Clock::now();
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  return ms_since(start);
}

struct Figures {
  double ingest_sqlite = 0, ingest_pg = 0;  // chunks/s
  std::map<std::string, std::vector<double>> rounds;
};

Figures bench_size(const Options& o, std::size_t n) {
  Figures f;
  const fs::path sqlite_dir = fs::path(o.work) / ("sqlite-" + std::to_string(n));
  fs::remove_all(sqlite_dir);
  std::printf("== %zu chunks: writing both stores, documents of %zu chunks\n", n, o.doc_chunks);
  std::fflush(stdout);
  const auto [sqlite_ms, pg_ms] = ingest(o, n, sqlite_dir);
  f.ingest_sqlite = double(n) / (sqlite_ms / 1000);
  f.ingest_pg = double(n) / (pg_ms / 1000);
  std::printf("ingest: sqlite %.1f s (%.0f chunks/s), postgres %.1f s (%.0f chunks/s)\n",
              sqlite_ms / 1000, f.ingest_sqlite, pg_ms / 1000, f.ingest_pg);
  const std::string psql = o.psql + " -X -q " + shell_quote(o.url);
  if (o.settle) {
    const double ms = time_command(psql +
                                   " -c 'VACUUM (ANALYZE) collections, chunks, vectors, "
                                   "documents'");
    std::printf("VACUUM (ANALYZE) after the writes: %.0f ms\n", ms);
  }
  ::sync();  // the writes reach the disk before the reads are timed

  const std::string id = run_output(
      psql + " -At -c " +
      shell_quote("SELECT id FROM collections WHERE name = '" + collection_name(n) + "'"));
  const std::string copy =
      psql + " -c " +
      shell_quote("\\copy (SELECT seq, vector FROM vectors WHERE collection = " + id +
                  " ORDER BY seq) TO '/dev/null' WITH (FORMAT binary)");
  const std::string select1 = psql + " -c 'SELECT 1' >/dev/null";

  for (std::size_t r = 1; r <= o.rounds; ++r) {
    auto& R = f.rounds;
    Latencies pg_q, sqlite_q;
    // psql's COPY and the store's load take turns at going first, as the first of the two
    // finds less of the rows in the server's buffers.
    double copy_ms = 0, select1_ms = 0;
    if (r % 2 == 1) copy_ms = time_command(copy);
    {
      const fs::path cache = fs::path(o.work) / ("pg-cache-" + std::to_string(n));
      fs::remove_all(cache);
      LogCapture log;
      auto store = open_postgres(o, cache, &log);
      auto c = store->get_collection(collection_name(n));
      pg_q = ask(o, *c);
      if (!log.saw("loaded " + std::to_string(n) + " vectors"))
        throw std::runtime_error("the first question to postgres did not load the collection");
    }
    {
      LogCapture log;
      vs::VectorStore store(sqlite_dir, log.options());
      auto c = store.get_collection(collection_name(n));
      sqlite_q = ask(o, *c);
      if (log.saw("building the vector files"))
        throw std::runtime_error("the sqlite store built files that should have been there");
    }
    double rebuild_ms = 0;
    {
      fs::remove_all(sqlite_dir / "vectors");
      LogCapture log;
      vs::VectorStore store(sqlite_dir, log.options());
      auto c = store.get_collection(collection_name(n));
      const auto v = unit_vector(0, true);
      const auto start = Clock::now();
      c->query(v, o.k);
      rebuild_ms = ms_since(start);
      if (!log.saw("building the vector files"))
        throw std::runtime_error("the sqlite store did not build its vector files");
    }
    if (r % 2 == 0) copy_ms = time_command(copy);
    select1_ms = time_command(select1);

    std::size_t differing = 0;
    for (std::size_t q = 0; q < pg_q.answers.size(); ++q)
      differing += pg_q.answers[q] != sqlite_q.answers[q];

    R["pg_first_ms"].push_back(pg_q.first_ms);
    R["pg_p50_ms"].push_back(percentile(pg_q.warm_ms, 50));
    R["pg_p99_ms"].push_back(percentile(pg_q.warm_ms, 99));
    R["sqlite_first_ms"].push_back(sqlite_q.first_ms);
    R["sqlite_p50_ms"].push_back(percentile(sqlite_q.warm_ms, 50));
    R["sqlite_p99_ms"].push_back(percentile(sqlite_q.warm_ms, 99));
    R["sqlite_rebuild_ms"].push_back(rebuild_ms);
    R["psql_copy_ms"].push_back(copy_ms);
    R["psql_start_ms"].push_back(select1_ms);
    R["differing"].push_back(double(differing));
    std::printf(
        "round %zu: postgres first %.0f ms, p50 %.2f p99 %.2f ms | sqlite first %.0f ms (files "
        "built: %.0f ms), p50 %.2f p99 %.2f ms | psql COPY %.0f ms (SELECT 1: %.0f ms) | "
        "answers differing %zu/%zu\n",
        r, pg_q.first_ms, R["pg_p50_ms"].back(), R["pg_p99_ms"].back(), sqlite_q.first_ms,
        rebuild_ms, R["sqlite_p50_ms"].back(), R["sqlite_p99_ms"].back(), copy_ms, select1_ms,
        differing, pg_q.answers.size());
    std::fflush(stdout);
  }
  return f;
}

const char* verdict(bool met) {
  return met ? "met" : "NOT met";
}

std::vector<std::size_t> parse_sizes(const std::string& value) {
  std::vector<std::size_t> out;
  std::stringstream list(value);
  for (std::string item; std::getline(list, item, ',');) out.push_back(std::stoul(item));
  return out;
}

}  // namespace

int main(int argc, char** argv) try {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string flag = argv[i], value = argv[i + 1];
    if (flag == "--url")
      o.url = value;
    else if (flag == "--work")
      o.work = value;
    else if (flag == "--psql")
      o.psql = value;
    else if (flag == "--sizes")
      o.sizes = parse_sizes(value);
    else if (flag == "--rounds")
      o.rounds = std::stoul(value);
    else if (flag == "--queries")
      o.queries = std::stoul(value);
    else if (flag == "--k")
      o.k = std::stoul(value);
    else if (flag == "--doc-chunks")
      o.doc_chunks = std::stoul(value);
    else if (flag == "--text-bytes")
      o.text_bytes = std::stoul(value);
    else if (flag == "--settle")
      o.settle = value != "no";
    else {
      std::fprintf(stderr, "unknown option %s\n", flag.c_str());
      return 2;
    }
  }
  if (o.url.empty() || o.work.empty() || o.sizes.empty() || o.rounds == 0 || o.queries == 0) {
    std::fprintf(stderr, "usage: postgres_bench --url URL --work DIR [--sizes N,...] ...\n");
    return 2;
  }
  std::printf("width %zu, k %zu, %zu rounds, %zu warm questions per round, chunk texts ~%zu B\n",
              DIM, o.k, o.rounds, o.queries, o.text_bytes);
  std::map<std::size_t, Figures> all;
  for (std::size_t n : o.sizes) all[n] = bench_size(o, n);

  std::printf("\n== summary: medians of %zu rounds (fresh store objects each round)\n", o.rounds);
  for (const auto& [n, f] : all) {
    auto m = [&](const char* key) { return median(f.rounds.at(key)); };
    std::printf("-- %zu chunks\n", n);
    const double ingest_ratio = f.ingest_pg / f.ingest_sqlite;
    std::printf(
        "   ingestion: postgres %.0f chunks/s, sqlite %.0f chunks/s -> %.2f of sqlite "
        "(goal >= 0.80: %s)\n",
        f.ingest_pg, f.ingest_sqlite, ingest_ratio, verdict(ingest_ratio >= 0.8));
    const double copy_net = std::max(1.0, m("psql_copy_ms") - m("psql_start_ms"));
    const double load_ratio = m("pg_first_ms") / m("psql_copy_ms");
    std::printf(
        "   cold load: postgres first question %.0f ms vs psql binary COPY %.0f ms "
        "(%.0f ms without psql's start-up of %.0f ms) -> %.2fx (%.2fx of the net COPY) "
        "(goal <= 2x: %s)\n",
        m("pg_first_ms"), m("psql_copy_ms"), copy_net, m("psql_start_ms"), load_ratio,
        m("pg_first_ms") / copy_net, verdict(m("pg_first_ms") <= 2 * copy_net));
    std::printf(
        "   sqlite first question: files present %.0f ms, files built from the database "
        "%.0f ms\n",
        m("sqlite_first_ms"), m("sqlite_rebuild_ms"));
    const double p50_ratio = m("pg_p50_ms") / m("sqlite_p50_ms");
    std::printf(
        "   warm questions: postgres p50 %.2f ms p99 %.2f ms, sqlite p50 %.2f ms p99 %.2f "
        "ms -> p50 %.2fx (goal <= 1.2x: %s)\n",
        m("pg_p50_ms"), m("pg_p99_ms"), m("sqlite_p50_ms"), m("sqlite_p99_ms"), p50_ratio,
        verdict(p50_ratio <= 1.2));
    double differing = 0;
    for (double d : f.rounds.at("differing")) differing += d;
    std::printf("   answers differing between the stores: %.0f\n", differing);
  }
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "postgres_bench: %s\n", e.what());
  return 1;
}
