// Full-text search of a large case against PostgreSQL's own full-text search, on the same chunks
// in the same run:
//
//   text_search_bench --dir DIR --url URL --ingest BIN [--before-ingest BIN] [--chunks 1000000]
//                     [--seed 1] [--threads 8] [--reps 7] [--ingest-chunks 50000]
//                     [--ingest-rounds 3] [--batch-chunks 1024] [--width 4] [--store-tag TAG]
//                     [--pg-store yes|no] [--budget-s 10]
//                     [--report-reps 3]
//   text_search_bench --print-document I [--seed 1]
//
// DIR keeps what is costly to build, reused by the next run when its parameters match:
//   corpus.bin   the generated case (legal_text.h), chunked as the service chunks (CHUNK_SIZE 1200,
//                CHUNK_OVERLAP 150, the settings' defaults), each chunk with the metadata the case
//                store writes; made with --threads threads;
//   sqlite/      the embedded store holding it, written by BIN (text_search_ingest) through
//                replace_documents with vectors of --width floats, so that the texts dominate;
//   the server at URL: the peer's table (peer_chunks: the chunks with a tsvector column
//                to_tsvector('simple', document) and a GIN index on it), and the PostgreSQL store
//                (database verquill_bench) written through replace_documents.
// --store-tag names the stores' code (run.sh passes the git trees of the store and the index):
// stores written by other code are written again.
//
// Figures, each against the peer measured in the same run:
//   queries      two words, phrases, w/5 proximity, each over frequent and rare words: for every
//                query --reps timed runs after one warm-up (at least 3, fewer once the query has
//                taken --budget-s), the backends taking turns; p50 and p95 per query and per kind,
//                and the ratio ours / peer (below 1: ours is faster). Ours is
//                Collection::search_text with a page of 20 (the total counted, the hits' texts
//                read), and the search route's work (search_cases, then each hit's snippet and
//                page); the peer's is the matches ranked by ts_rank_cd, LIMIT 20, texts included,
//                with their count: in one statement (count(*) OVER ()) or as a count(*) and then
//                the page, whichever was faster at the warm-up (see Peer).
//   hit report   50 terms, each counted (chunks, documents, documents no other term hits): the
//                whole report timed --report-reps times, ours one search per term and through
//                the route's own report_terms (8 searches at once), the peer one statement per
//                term (GROUP BY source) on one connection and on eight.
//   ingestion    BIN against --before-ingest (the same source built against the store as it was
//                before the index, see run.sh) on the first --ingest-chunks chunks, in fresh
//                stores, alternating, --ingest-rounds each: chunks/s with the index vs without.
//   size         the index's pages on disk (SQLite's dbstat over the FTS5 tables) against the
//                bytes of the records' texts, and the peer's GIN index and tsvector column.
#include <sqlite3.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "backend/advisors/retrieval/search.h"
#include "backend/cases/case_store.h"
#include "backend/common/chunking.h"
#include "backend/common/embeddings.h"
#include "bench_args.h"
#include "corpus_file.h"
#include "legal_text.h"
#include "postgres/connection.h"
#include "postgres/copy_binary.h"
#include "text_search/query.h"
#include "vector_store/postgres_store.h"
#include "vector_store/vector_store.h"

namespace {

namespace fs = std::filesystem;
namespace vs = platform::vectors;
namespace pg = platform::postgres;
namespace ts = platform::text_search;
using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

constexpr const char* CASE_ID = "bench";
constexpr const char* COLLECTION = "case_bench";  // as the case store names case "bench"
constexpr int GENERATOR_VERSION = 2;
constexpr std::size_t PAGE = 20;
constexpr std::size_t REPORT_THREADS = 8;  // as the service's hit report searches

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

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

struct Options {
  fs::path dir;
  std::string url, ingest, before_ingest, store_tag = "untagged";
  std::size_t chunks = 1000000, seed = 1, threads = 8, reps = 7, ingest_chunks = 50000,
              ingest_rounds = 3, batch_chunks = 1024, width = 4;
  std::size_t report_reps = 3;
  double budget_ms = 10000;  // a query's timed runs stop past it (after 3)
  bool pg_store = true;
};

// ---------------------------------------------------------------------------------------------
// The corpus.

// Chunk metadata as the case store writes it.
std::string metadata_json(const verquill::cases::ChunkMetadata& m) {
  Json out;
  out["case_id"] = m.case_id;
  if (m.source) out["source"] = *m.source;
  if (m.chunk_index) out["chunk_index"] = *m.chunk_index;
  if (m.char_start) out["char_start"] = *m.char_start;
  if (m.char_end) out["char_end"] = *m.char_end;
  if (m.page_start) out["page_start"] = *m.page_start;
  if (m.page_end) out["page_end"] = *m.page_end;
  return out.dump();
}

std::string corpus_manifest(const Options& o) {
  return "generator=" + std::to_string(GENERATOR_VERSION) + " seed=" + std::to_string(o.seed) +
         " chunks=" + std::to_string(o.chunks) + " chunk_size=1200 chunk_overlap=150";
}

struct CorpusStats {
  std::size_t documents = 0, chunks = 0, text_bytes = 0, chunk_bytes = 0;
  std::map<std::string, std::size_t> documents_by_folder, chunks_by_folder;
};

// Makes DIR/corpus.bin unless it holds the corpus these options ask for; its statistics.
CorpusStats ensure_corpus(const Options& o) {
  const fs::path file = o.dir / "corpus.bin", manifest = o.dir / "corpus.manifest",
                 stats_file = o.dir / "corpus.stats.json";
  CorpusStats stats;
  const auto load_stats = [&] {
    const Json j = Json::parse(read_file(stats_file));
    stats.documents = j["documents"];
    stats.chunks = j["chunks"];
    stats.text_bytes = j["text_bytes"];
    stats.chunk_bytes = j["chunk_bytes"];
    for (const auto& [k, v] : j["documents_by_folder"].items()) stats.documents_by_folder[k] = v;
    for (const auto& [k, v] : j["chunks_by_folder"].items()) stats.chunks_by_folder[k] = v;
  };
  if (fs::exists(file) && fs::exists(stats_file) && fs::exists(manifest) &&
      read_file(manifest) == corpus_manifest(o)) {
    load_stats();
    std::printf("corpus: reused (%s)\n", corpus_manifest(o).c_str());
    return stats;
  }
  fs::remove(manifest);
  std::printf("corpus: generating %zu chunks on %zu threads...\n", o.chunks, o.threads);
  std::fflush(stdout);
  const auto start = Clock::now();
  const verquill::common::chunking::Chunker chunker(1200, 150);
  bench::corpus::CorpusWriter writer(file);
  constexpr std::size_t BLOCK = 64;  // documents made by one thread at a time
  std::size_t next_document = 0;
  while (stats.chunks < o.chunks) {
    // A round of blocks, one per thread, written in document order.
    std::vector<std::vector<bench::corpus::StoredDocument>> blocks(o.threads);
    std::vector<std::thread> workers;
    for (std::size_t t = 0; t < o.threads; ++t) {
      workers.emplace_back([&, t] {
        for (std::size_t i = 0; i < BLOCK; ++i) {
          const std::size_t index = next_document + t * BLOCK + i;
          auto doc = bench::legal::make_document(o.seed, index);
          bench::corpus::StoredDocument stored{doc.source, doc.format, std::move(doc.text), {}};
          const auto chunks =
              chunker.prepare_chunks(CASE_ID, stored.text, stored.source,
                                     verquill::common::chunking::is_paged(stored.format));
          for (const auto& c : chunks) {
            stored.chunks.push_back({c.id, c.text, metadata_json(c.metadata)});
          }
          blocks[t].push_back(std::move(stored));
        }
      });
    }
    for (auto& w : workers) w.join();
    next_document += o.threads * BLOCK;
    for (auto& block : blocks) {
      for (auto& doc : block) {
        if (stats.chunks >= o.chunks) break;
        if (doc.chunks.size() > o.chunks - stats.chunks) doc.chunks.resize(o.chunks - stats.chunks);
        const std::string folder = doc.source.substr(0, doc.source.find('/'));
        ++stats.documents;
        ++stats.documents_by_folder[folder];
        stats.chunks += doc.chunks.size();
        stats.chunks_by_folder[folder] += doc.chunks.size();
        stats.text_bytes += doc.text.size();
        for (const auto& c : doc.chunks) stats.chunk_bytes += c.text.size();
        writer.add(doc);
      }
    }
  }
  writer.close();
  Json j;
  j["documents"] = stats.documents;
  j["chunks"] = stats.chunks;
  j["text_bytes"] = stats.text_bytes;
  j["chunk_bytes"] = stats.chunk_bytes;
  j["documents_by_folder"] = stats.documents_by_folder;
  j["chunks_by_folder"] = stats.chunks_by_folder;
  write_file(stats_file, j.dump(1));
  write_file(manifest, corpus_manifest(o));
  std::printf("corpus: generated in %.1f s\n", ms_since(start) / 1000);
  return stats;
}

void print_corpus(const CorpusStats& s) {
  std::printf(
      "corpus: %zu documents, %zu chunks, %.1f MB of document text, %.1f MB of chunk text "
      "(%.0f B a chunk)\n",
      s.documents, s.chunks, s.text_bytes / 1e6, s.chunk_bytes / 1e6,
      double(s.chunk_bytes) / double(std::max<std::size_t>(1, s.chunks)));
  std::printf("  by folder:");
  for (const auto& [folder, n] : s.documents_by_folder)
    std::printf(" %s %zu docs / %zu chunks;", folder.c_str(), n, s.chunks_by_folder.at(folder));
  std::printf("\n");
}

// ---------------------------------------------------------------------------------------------
// Child processes (the ingestion tools).

std::map<std::string, double> run_result(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (!pipe) throw std::runtime_error("cannot run " + command);
  std::map<std::string, double> out;
  char line[4096];
  while (std::fgets(line, sizeof line, pipe)) {
    if (std::string_view(line).starts_with("RESULT ")) {
      std::istringstream fields(line + 7);
      for (std::string field; fields >> field;) {
        const auto eq = field.find('=');
        if (eq != std::string::npos) out[field.substr(0, eq)] = std::stod(field.substr(eq + 1));
      }
    }
  }
  if (pclose(pipe) != 0 || out.empty()) throw std::runtime_error("failed: " + command);
  return out;
}

std::string shell_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

std::string ingest_command(const Options& o, const std::string& binary, const fs::path& store,
                           std::size_t chunks) {
  return shell_quote(binary) + " --corpus " + shell_quote((o.dir / "corpus.bin").string()) +
         " --store " + shell_quote(store.string()) + " --chunks " + std::to_string(chunks) +
         " --batch-chunks " + std::to_string(o.batch_chunks) + " --width " +
         std::to_string(o.width) + " --collection " + COLLECTION;
}

std::string store_manifest(const Options& o) {
  return corpus_manifest(o) + " store=" + o.store_tag + " batch=" + std::to_string(o.batch_chunks) +
         " width=" + std::to_string(o.width);
}

// The embedded store at DIR/sqlite, written unless it holds this corpus written by this code.
void ensure_sqlite_store(const Options& o) {
  const fs::path store = o.dir / "sqlite", manifest = o.dir / "sqlite.manifest";
  if (fs::exists(store) && fs::exists(manifest) && read_file(manifest) == store_manifest(o)) {
    std::printf("embedded store: reused (%s)\n", o.store_tag.c_str());
    return;
  }
  fs::remove(manifest);
  fs::remove_all(store);
  std::printf("embedded store: writing %zu chunks...\n", o.chunks);
  std::fflush(stdout);
  const auto r = run_result(ingest_command(o, o.ingest, store, o.chunks));
  std::printf(
      "embedded store: %.0f chunks in %.1f s (%.0f chunks/s, %.1f MB/s of chunk text), "
      "%.2f GB on disk\n",
      r.at("chunks"), r.at("seconds"), r.at("chunks_per_s"), r.at("text_mb_per_s"),
      r.at("db_bytes") / 1e9);
  ::sync();
  write_file(manifest, store_manifest(o));
}

void compare_ingestion(const Options& o) {
  if (o.before_ingest.empty()) {
    std::printf("ingestion: no --before-ingest, skipped\n");
    return;
  }
  const std::size_t n = std::min(o.ingest_chunks, o.chunks);
  std::printf(
      "\n== ingestion of the first %zu chunks into a fresh store, %zu rounds each, "
      "alternating\n",
      n, o.ingest_rounds);
  std::vector<double> with, without, with_db, without_db;
  const fs::path scratch = o.dir / "ingest-scratch";
  for (std::size_t r = 0; r < o.ingest_rounds; ++r) {
    for (int turn = 0; turn < 2; ++turn) {
      const bool current = (turn == 0) == (r % 2 == 0);
      fs::remove_all(scratch);
      const auto res =
          run_result(ingest_command(o, current ? o.ingest : o.before_ingest, scratch, n));
      (current ? with : without).push_back(res.at("chunks_per_s"));
      (current ? with_db : without_db).push_back(res.at("db_bytes"));
      std::printf("  round %zu %-14s %.0f chunks/s (%.2f s, %.1f MB/s of chunk text)\n", r + 1,
                  current ? "with index:" : "without index:", res.at("chunks_per_s"),
                  res.at("seconds"), res.at("text_mb_per_s"));
      std::fflush(stdout);
    }
  }
  fs::remove_all(scratch);
  const double w = percentile(with, 50), wo = percentile(without, 50);
  std::printf(
      "ingestion (median): with the index %.0f chunks/s, without %.0f chunks/s -> %.2f of the "
      "throughput without; store on disk %.0f MB vs %.0f MB (%.2fx)\n",
      w, wo, w / wo, percentile(with_db, 50) / 1e6, percentile(without_db, 50) / 1e6,
      percentile(with_db, 50) / percentile(without_db, 50));
}

// ---------------------------------------------------------------------------------------------
// The index's size on disk.

struct Sqlite {
  sqlite3* db = nullptr;
  explicit Sqlite(const fs::path& file) {
    if (sqlite3_open_v2(file.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK)
      throw std::runtime_error("cannot open " + file.string());
  }
  ~Sqlite() { sqlite3_close(db); }
  // Each row's first column as text.
  std::vector<std::vector<std::string>> rows(const std::string& sql) {
    sqlite3_stmt* stmt = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &stmt, nullptr) != SQLITE_OK)
      throw std::runtime_error(std::string("sqlite: ") + sqlite3_errmsg(db) + " in " + sql);
    std::vector<std::vector<std::string>> out;
    while (sqlite3_step(stmt) == SQLITE_ROW) {
      auto& row = out.emplace_back();
      for (int c = 0; c < sqlite3_column_count(stmt); ++c) {
        const auto* text = sqlite3_column_text(stmt, c);
        row.push_back(text ? reinterpret_cast<const char*>(text) : "");
      }
    }
    sqlite3_finalize(stmt);
    return out;
  }
};

void sqlite_sizes(const Options& o) {
  const fs::path file = o.dir / "sqlite" / "vectors.sqlite3";
  Sqlite db(file);
  std::map<std::string, double> by_object;
  for (const auto& row :
       db.rows("SELECT name, sum(pgsize) FROM dbstat WHERE aggregate = TRUE GROUP BY name")) {
    by_object[row[0]] = std::stod(row[1]);
  }
  std::set<std::string> fts_tables;
  for (const auto& row : db.rows("SELECT name FROM sqlite_schema WHERE type = 'table' AND sql "
                                 "LIKE 'CREATE VIRTUAL TABLE%USING fts5%'")) {
    fts_tables.insert(row[0]);
  }
  double index_bytes = 0, all_bytes = 0;
  std::string index_parts;
  for (const auto& [name, bytes] : by_object) {
    all_bytes += bytes;
    for (const auto& t : fts_tables) {
      if (name == t || (name.starts_with(t + "_"))) {
        index_bytes += bytes;
        char part[160];
        std::snprintf(part, sizeof part, " %s %.1f MB;", name.c_str(), bytes / 1e6);
        index_parts += part;
      }
    }
  }
  const double text_bytes =
      std::stod(db.rows("SELECT sum(length(CAST(document AS BLOB))) FROM records")[0][0]);
  std::printf("\n== size on disk (embedded store, dbstat)\n");
  if (fts_tables.empty()) {
    std::printf("  no FTS5 table in the database: the store has no full-text index\n");
  } else {
    std::printf("  full-text index %.1f MB (%s ) vs the records' text %.1f MB -> %.2fx\n",
                index_bytes / 1e6, index_parts.c_str(), text_bytes / 1e6, index_bytes / text_bytes);
  }
  std::printf("  whole database %.1f MB; largest objects:", all_bytes / 1e6);
  std::vector<std::pair<double, std::string>> largest;
  for (const auto& [name, bytes] : by_object) largest.emplace_back(bytes, name);
  std::sort(largest.rbegin(), largest.rend());
  for (std::size_t i = 0; i < std::min<std::size_t>(6, largest.size()); ++i)
    std::printf(" %s %.1f MB;", largest[i].second.c_str(), largest[i].first / 1e6);
  std::printf("\n");
}

// ---------------------------------------------------------------------------------------------
// The peer: PostgreSQL's full-text search over the same chunks.

pg::ConnectionOptions long_statements() {
  pg::ConnectionOptions c;
  c.statement_timeout = std::chrono::hours(2);
  return c;
}

std::string state_of(pg::Connection& c, const std::string& what) {
  c.execute("CREATE TABLE IF NOT EXISTS bench_state (name text PRIMARY KEY, manifest text)");
  const auto r = c.execute("SELECT manifest FROM bench_state WHERE name = $1", {what});
  return r.rows() == 1 ? r.get_text(0, 0) : "";
}

void set_state(pg::Connection& c, const std::string& what, const std::string& manifest) {
  c.execute(
      "INSERT INTO bench_state VALUES ($1, $2) ON CONFLICT (name) DO UPDATE SET manifest = $2",
      {what, manifest});
}

void ensure_peer(const Options& o) {
  pg::Connection c(o.url, long_statements());
  const std::string manifest = corpus_manifest(o) + " peer=1";
  if (state_of(c, "peer") == manifest) {
    std::printf("peer table: reused\n");
    return;
  }
  c.execute("DELETE FROM bench_state WHERE name = 'peer'");
  c.execute("DROP TABLE IF EXISTS peer_chunks");
  c.execute(
      "CREATE TABLE peer_chunks (id bigint NOT NULL, source text NOT NULL, document text NOT NULL, "
      "tsv tsvector GENERATED ALWAYS AS (to_tsvector('simple', document)) STORED)");
  std::printf(
      "peer table: loading %zu chunks (COPY on %zu connections, the tsvector computed on the way "
      "in)...\n",
      o.chunks, o.threads);
  std::fflush(stdout);
  auto start = Clock::now();
  // Connection t copies documents t, t + threads, ...; ids are the chunks' places in the corpus.
  std::vector<std::thread> loaders;
  std::vector<std::exception_ptr> failures(o.threads);
  for (std::size_t t = 0; t < o.threads; ++t) {
    loaders.emplace_back([&, t] {
      try {
        pg::Connection loader(o.url, long_statements());
        bench::corpus::DocumentFeed feed(o.dir / "corpus.bin", 0, o.chunks);
        std::int64_t id = 0;
        std::size_t document = 0;
        loader.copy_in("COPY peer_chunks (id, source, document) FROM STDIN (FORMAT binary)",
                       [&](pg::CopyWriter& w) {
                         for (;;) {
                           const auto batch = feed.next_batch(1, false);
                           if (batch.empty()) break;
                           const auto& d = batch.front();
                           if (document++ % o.threads != t) {
                             id += std::int64_t(d.documents.size());
                             continue;
                           }
                           for (const auto& text : d.documents) {
                             w.begin_row(3);
                             w.add_int64(id++);
                             w.add_text(d.info.source);
                             w.add_text(text);
                           }
                         }
                       });
      } catch (...) {
        failures[t] = std::current_exception();
      }
    });
  }
  for (auto& l : loaders) l.join();
  for (const auto& f : failures)
    if (f) std::rethrow_exception(f);
  const double copy_ms = ms_since(start);
  start = Clock::now();
  c.execute("SET maintenance_work_mem = '1GB'");
  c.execute("CREATE INDEX peer_chunks_tsv ON peer_chunks USING gin (tsv)");
  const double index_ms = ms_since(start);
  start = Clock::now();
  c.execute("ALTER TABLE peer_chunks ADD PRIMARY KEY (id)");
  c.execute("VACUUM (ANALYZE) peer_chunks");
  const double rest_ms = ms_since(start);
  std::printf(
      "peer table: COPY %.1f s (%.0f chunks/s), GIN index %.1f s, key and VACUUM ANALYZE "
      "%.1f s -> %.0f chunks/s in all\n",
      copy_ms / 1000, double(o.chunks) / (copy_ms / 1000), index_ms / 1000, rest_ms / 1000,
      double(o.chunks) / ((copy_ms + index_ms) / 1000));
  set_state(c, "peer", manifest);
}

void peer_sizes(const Options& o) {
  pg::Connection c(o.url, long_statements());
  const auto r = c.execute(
      "SELECT pg_relation_size('peer_chunks_tsv'), pg_total_relation_size('peer_chunks'), "
      "(SELECT sum(octet_length(document)) FROM peer_chunks), "
      "(SELECT sum(pg_column_size(tsv)) FROM peer_chunks)");
  const double gin = double(r.get_int64(0, 0)), total = double(r.get_int64(0, 1)),
               text = std::stod(r.get_text(0, 2)), tsv = std::stod(r.get_text(0, 3));
  std::printf(
      "  peer: GIN index %.1f MB (%.2fx the text), tsvector column %.1f MB (%.2fx); table with "
      "its indexes %.1f MB; text %.1f MB\n",
      gin / 1e6, gin / text, tsv / 1e6, tsv / text, total / 1e6, text / 1e6);
}

struct PeerAnswer {
  std::size_t total = 0;
  std::vector<std::int64_t> ids;
};

// The peer's search in the faster of two forms, chosen per query by timing both once (the
// warm-up): one statement, the page of matches ranked by ts_rank_cd with their count(*) OVER (),
// or the count(*) and then the page. The second lets the server run each in parallel workers,
// which a window over the matches prevents (faster for frequent words), but checks the matches
// twice (slower where a phrase or w/5 has many candidates to check).
class Peer {
 public:
  enum class Form { one_statement, count_then_page };

  explicit Peer(const std::string& url) : c_(url, long_statements()) {
    c_.prepare("page_with_count",
               "SELECT id, source, document, ts_rank_cd(tsv, q) AS rank, count(*) OVER () "
               "FROM peer_chunks, to_tsquery('simple', $1) AS q WHERE tsv @@ q "
               "ORDER BY rank DESC, id LIMIT 20");
    c_.prepare("count", "SELECT count(*) FROM peer_chunks WHERE tsv @@ to_tsquery('simple', $1)");
    c_.prepare("page",
               "SELECT id, source, document, ts_rank_cd(tsv, q) AS rank "
               "FROM peer_chunks, to_tsquery('simple', $1) AS q WHERE tsv @@ q "
               "ORDER BY rank DESC, id LIMIT 20");
  }

  // Times both forms on the query and keeps the faster for it; the total.
  PeerAnswer choose(const std::string& tsquery) {
    auto start = Clock::now();
    const PeerAnswer one = search_as(tsquery, Form::one_statement);
    const double one_ms = ms_since(start);
    start = Clock::now();
    const PeerAnswer two = search_as(tsquery, Form::count_then_page);
    const double two_ms = ms_since(start);
    forms_[tsquery] = one_ms <= two_ms ? Form::one_statement : Form::count_then_page;
    if (one.total != two.total || one.ids != two.ids)
      throw std::runtime_error("the peer's two forms disagree on " + tsquery);
    return one;
  }
  PeerAnswer search(const std::string& tsquery) { return search_as(tsquery, form(tsquery)); }
  Form form(const std::string& tsquery) const {
    const auto it = forms_.find(tsquery);
    return it == forms_.end() ? Form::count_then_page : it->second;
  }

 private:
  PeerAnswer search_as(const std::string& tsquery, Form form) {
    PeerAnswer a;
    if (form == Form::one_statement) {
      const auto r = c_.execute_prepared("page_with_count", {tsquery});
      for (int i = 0; i < r.rows(); ++i) {
        a.ids.push_back(r.get_int64(i, 0));
        a.total = std::size_t(r.get_int64(i, 4));
      }
      return a;
    }
    a.total = std::size_t(c_.execute_prepared("count", {tsquery}).get_int64(0, 0));
    const auto r = c_.execute_prepared("page", {tsquery});
    for (int i = 0; i < r.rows(); ++i) a.ids.push_back(r.get_int64(i, 0));
    return a;
  }

  pg::Connection c_;
  std::map<std::string, Form> forms_;
};

// ---------------------------------------------------------------------------------------------
// The PostgreSQL store.

std::string database_url(const std::string& url, const std::string& database) {
  // URL is postgresql://user@host:port/db
  const auto slash = url.rfind('/');
  return url.substr(0, slash + 1) + database;
}

std::unique_ptr<vs::PostgresVectorStore> open_pg_store(const Options& o, const fs::path& cache) {
  vs::PostgresStoreOptions p;
  p.primary_url = database_url(o.url, "verquill_bench");
  p.cache_directory = cache;
  p.statement_timeout = std::chrono::minutes(30);
  return std::make_unique<vs::PostgresVectorStore>(p);
}

void ensure_pg_store(const Options& o) {
  pg::Connection admin(o.url, long_statements());
  if (admin.execute("SELECT 1 FROM pg_database WHERE datname = 'verquill_bench'").rows() == 0)
    admin.execute("CREATE DATABASE verquill_bench");
  const std::string manifest = store_manifest(o);
  if (state_of(admin, "pg_store") == manifest) {
    std::printf("PostgreSQL store: reused (%s)\n", o.store_tag.c_str());
    return;
  }
  admin.execute("DELETE FROM bench_state WHERE name = 'pg_store'");
  const fs::path cache = o.dir / "pg-cache-write";
  fs::create_directories(cache);
  auto store = open_pg_store(o, cache);
  try {
    store->delete_collection(COLLECTION);
  } catch (const vs::CollectionNotFound&) {
  }
  auto collection = store->get_or_create_collection(COLLECTION);
  std::printf("PostgreSQL store: writing %zu chunks...\n", o.chunks);
  std::fflush(stdout);
  bench::corpus::DocumentFeed feed(o.dir / "corpus.bin", o.width, o.chunks);
  double seconds = 0;
  for (;;) {
    const auto batch = feed.next_batch(o.batch_chunks, true);
    if (batch.empty()) break;
    const auto start = Clock::now();
    collection->replace_documents(batch);
    seconds += ms_since(start) / 1000;
  }
  std::printf("PostgreSQL store: %zu chunks in %.1f s (%.0f chunks/s)\n", feed.chunks_fed(),
              seconds, double(feed.chunks_fed()) / seconds);
  store.reset();
  fs::remove_all(cache);
  pg::Connection db(database_url(o.url, "verquill_bench"), long_statements());
  db.execute("VACUUM (ANALYZE)");
  set_state(admin, "pg_store", manifest);
}

// ---------------------------------------------------------------------------------------------
// The queries.

struct Query {
  std::string kind;  // "two words", "phrase", "w/5"
  std::string ours;  // our syntax
  std::string peer;  // to_tsquery('simple', ...) text
};

std::string near_tsquery(const std::string& a, const std::string& b, std::size_t n) {
  std::string out = "(";
  for (std::size_t d = 1; d <= n; ++d) {
    for (const auto& [x, y] : {std::pair{a, b}, std::pair{b, a}}) {
      if (out.size() > 1) out += " | ";
      out += x + " <" + std::to_string(d) + "> " + y;
    }
  }
  return out + ")";
}

std::string phrase_tsquery(const std::string& phrase) {
  std::istringstream words(phrase);
  std::string out;
  for (std::string w; words >> w;) out += (out.empty() ? "" : " <-> ") + w;
  return out;
}

// Words by their rank in the generator's lexicon: frequent, mid and rare, skipping words the
// index would split (hyphens) or that the peer's parser reads otherwise.
struct WordsByFrequency {
  std::vector<std::string> frequent, mid, rare;
};

WordsByFrequency pick_words() {
  const auto& words = bench::legal::content_words();
  WordsByFrequency w;
  const auto plain = [](const std::string& s) {
    return std::all_of(s.begin(), s.end(), [](char c) { return c >= 'a' && c <= 'z'; });
  };
  for (std::size_t r = 0; r < words.size(); ++r) {
    if (!plain(words[r])) continue;
    if (r >= 3 && r < 40) w.frequent.push_back(words[r]);
    if (r >= 200 && r < 400) w.mid.push_back(words[r]);
    if (r >= 1800) w.rare.push_back(words[r]);
  }
  return w;
}

// The Bates number on the first page of the first produced memo: one chunk or two hold it.
std::string first_bates_number(std::uint64_t seed) {
  for (std::size_t i = 0;; ++i) {
    const auto doc = bench::legal::make_document(seed, i);
    if (doc.source.starts_with("productions/")) return fs::path(doc.source).stem().string();
  }
}

std::vector<Query> make_queries(std::uint64_t seed) {
  const auto w = pick_words();
  const auto f = [&](std::size_t i) { return w.frequent[(i * 5) % w.frequent.size()]; };
  const auto m = [&](std::size_t i) { return w.mid[(i * 17) % w.mid.size()]; };
  const auto r = [&](std::size_t i) { return w.rare[(i * 131) % w.rare.size()]; };
  std::vector<Query> q;
  const auto two = [&](const std::string& a, const std::string& b) {
    q.push_back({"two words", a + " " + b, a + " & " + b});
  };
  two(f(0), f(1));
  two(f(2), m(0));
  two(f(3), r(0));
  two(m(1), m(2));
  two(m(3), r(1));
  two(r(2), r(3));
  const auto phrase = [&](const std::string& p) {
    q.push_back({"phrase", "\"" + p + "\"", phrase_tsquery(p)});
  };
  const auto& phrases = bench::legal::phrases();
  phrase(phrases[0]);                   // the most frequent fixed phrase
  phrase(phrases[6]);                   // force majeure
  phrase(phrases[phrases.size() / 2]);  // a middling one
  phrase(phrases[phrases.size() - 3]);  // a rare one
  phrase(f(4) + " " + f(5));            // frequent words, rarely side by side
  const auto people = bench::legal::people(3);
  std::string person = people[2];  // José Núñez: folded by ours, as written for the peer
  for (auto& c : person)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  phrase(person);
  const std::string bates = first_bates_number(seed);  // the phrase of its two words for ours
  q.push_back({"phrase", bates, bates});
  const auto near = [&](const std::string& a, const std::string& b) {
    q.push_back({"w/5", a + " w/5 " + b, near_tsquery(a, b, 5)});
  };
  near(f(6), f(7));
  near(f(8), m(4));
  near(f(9), r(4));
  near(m(5), m(6));
  near(m(7), r(5));
  near(r(6), r(7));
  return q;
}

// The 50 terms of a hit report, as a case team draws one up: a few common words, many of middling
// and rare frequency, names, fixed phrases, prefixes and pairs of words near each other.
std::vector<Query> hit_report_terms() {
  const auto w = pick_words();
  std::vector<Query> terms;
  const auto word = [&](const std::string& t) { terms.push_back({"term", t, t}); };
  for (std::size_t i = 0; i < 4; ++i) word(w.frequent[(i * 7 + 3) % w.frequent.size()]);
  for (std::size_t i = 0; i < 12; ++i) word(w.mid[(i * 29 + 11) % w.mid.size()]);
  for (std::size_t i = 0; i < 12; ++i) word(w.rare[(i * 97 + 40) % w.rare.size()]);
  const auto people = bench::legal::people(40);
  for (std::size_t i : {0, 2, 5, 17, 33}) {
    terms.push_back({"name", "\"" + people[i] + "\"", phrase_tsquery(people[i])});
  }
  const auto& phrases = bench::legal::phrases();
  for (std::size_t i = 1; terms.size() < 41; i += 7) {
    const auto& p = phrases[i % phrases.size()];
    if (p.find_first_of("'-") == std::string::npos)
      terms.push_back({"phrase", "\"" + p + "\"", phrase_tsquery(p)});
  }
  for (const char* prefix : {"indemnif", "terminat", "confidential", "arbitrat"}) {
    terms.push_back({"prefix", std::string(prefix) + "*", std::string(prefix) + ":*"});
  }
  for (const auto& [a, b] : {std::pair{"breach", "contract"},
                             {"notice", "termination"},
                             {"payment", "invoice"},
                             {"privilege", "waiver"},
                             {"delivery", "delay"}}) {
    terms.push_back({"w/5", std::string(a) + " w/5 " + b, near_tsquery(a, b, 5)});
  }
  return terms;
}

struct Backend {
  std::string name;
  std::function<std::size_t(const Query&)> search;  // the total matched
  // The warm-up (search when not set); may choose how the query is searched.
  std::function<std::size_t(const Query&)> warm_up;
  // What it chose for the query, printed beside its figures.
  std::function<std::string(const Query&)> note;
};

struct Timings {
  std::map<std::string, std::vector<double>> ms;  // by backend
  std::map<std::string, std::size_t> total;
};

void run_queries(const Options& o, std::vector<Backend>& backends) {
  const auto queries = make_queries(o.seed);
  std::printf(
      "\n== queries: %zu timed runs each after a warm-up (at least 3, fewer past %.0f s a query), "
      "backends taking turns; ratio = ours / peer (below 1: ours faster)\n",
      o.reps, o.budget_ms / 1000);
  std::map<std::string, std::map<std::string, std::vector<double>>> by_kind;  // kind, backend
  for (const auto& q : queries) {
    Timings t;
    for (auto& b : backends) t.total[b.name] = b.warm_up ? b.warm_up(q) : b.search(q);
    const auto query_start = Clock::now();
    std::size_t runs = 0;
    for (std::size_t rep = 0; rep < o.reps; ++rep, ++runs) {
      if (rep >= 3 && ms_since(query_start) > o.budget_ms) break;
      for (std::size_t k = 0; k < backends.size(); ++k) {
        auto& b = backends[(k + rep) % backends.size()];
        const auto start = Clock::now();
        b.search(q);
        t.ms[b.name].push_back(ms_since(start));
      }
    }
    std::printf("  %-9s %-36s %zu runs", q.kind.c_str(), q.ours.c_str(), runs);
    for (auto& b : backends) {
      std::printf(" | %s%s %zu hits p50 %.2f p95 %.2f ms", b.name.c_str(),
                  b.note ? b.note(q).c_str() : "", t.total[b.name], percentile(t.ms[b.name], 50),
                  percentile(t.ms[b.name], 95));
      auto& pool = by_kind[q.kind][b.name];
      pool.insert(pool.end(), t.ms[b.name].begin(), t.ms[b.name].end());
    }
    std::printf("\n");
    std::fflush(stdout);
  }
  std::printf("\n== queries by kind (all runs of the kind's queries together)\n");
  const std::string peer = backends.back().name;
  for (const auto& [kind, pools] : by_kind) {
    std::printf("  %-9s peer p50 %.2f p95 %.2f ms", kind.c_str(), percentile(pools.at(peer), 50),
                percentile(pools.at(peer), 95));
    for (const auto& b : backends) {
      if (b.name == peer) continue;
      const auto& p = pools.at(b.name);
      std::printf(" | %s p50 %.2f p95 %.2f ms -> p50 %.2fx p95 %.2fx", b.name.c_str(),
                  percentile(p, 50), percentile(p, 95),
                  percentile(p, 50) / percentile(pools.at(peer), 50),
                  percentile(p, 95) / percentile(pools.at(peer), 95));
    }
    std::printf("\n");
  }
}

// What a hit report says of one term.
struct TermCount {
  std::size_t chunks = 0, documents = 0;
  std::size_t unique_documents = 0;  // of its documents, those that no other term hits
};

// The documents only one term hits, from each term's documents.
void count_unique(std::vector<TermCount>& counts,
                  const std::vector<std::vector<std::string>>& sources) {
  std::map<std::string_view, std::size_t> terms_hitting;
  for (const auto& list : sources)
    for (const auto& s : list) ++terms_hitting[s];
  for (std::size_t i = 0; i < sources.size(); ++i) {
    for (const auto& s : sources[i]) counts[i].unique_documents += terms_hitting[s] == 1;
  }
}

// A way of making the hit report of a list of terms, on `threads` threads.
struct Reporter {
  std::string name;
  std::size_t threads = 1;
  bool peer = false;
  std::function<std::vector<TermCount>(const std::vector<Query>&)> report;
};

// One search per term, one after the other.
Reporter store_reporter(const std::string& name, std::shared_ptr<vs::Collection> c) {
  return {name + ", a search per term", 1, false, [c](const std::vector<Query>& terms) {
            std::vector<TermCount> out;
            std::vector<std::vector<std::string>> sources;
            for (const auto& t : terms) {
              auto r = c->search_text(ts::parse_query(t.ours), 0, 0);
              out.push_back({r.total, r.sources.size(), 0});
              sources.push_back(std::move(r.sources));
            }
            count_unique(out, sources);
            return out;
          }};
}

// The peer's report: per term, its chunks counted by document (GROUP BY source), the terms
// shared among `threads` connections.
class PeerReporter {
 public:
  PeerReporter(const std::string& url, std::size_t threads) {
    for (std::size_t i = 0; i < threads; ++i) {
      auto& c = connections_.emplace_back(std::make_unique<pg::Connection>(url, long_statements()));
      c->prepare("by_source",
                 "SELECT source, count(*) FROM peer_chunks WHERE tsv @@ to_tsquery('simple', $1) "
                 "GROUP BY source");
    }
  }
  std::vector<TermCount> report(const std::vector<Query>& terms) {
    std::vector<TermCount> out(terms.size());
    std::vector<std::vector<std::string>> sources(terms.size());
    std::atomic<std::size_t> next{0};
    const auto work = [&](pg::Connection& c) {
      for (std::size_t i; (i = next++) < terms.size();) {
        const auto r = c.execute_prepared("by_source", {terms[i].peer});
        for (int row = 0; row < r.rows(); ++row) {
          sources[i].push_back(r.get_text(row, 0));
          out[i].chunks += std::size_t(r.get_int64(row, 1));
        }
        out[i].documents = sources[i].size();
      }
    };
    if (connections_.size() == 1) {
      work(*connections_.front());
    } else {
      std::vector<std::thread> threads;
      for (auto& c : connections_) threads.emplace_back([&, conn = c.get()] { work(*conn); });
      for (auto& t : threads) t.join();
    }
    count_unique(out, sources);
    return out;
  }

 private:
  std::vector<std::unique_ptr<pg::Connection>> connections_;
};

void run_hit_report(const Options& o, std::vector<Reporter>& reporters) {
  const auto terms = hit_report_terms();
  std::printf(
      "\n== hit report of %zu terms (per term: chunks, documents, documents no other term hits), "
      "%zu timed runs each (the queries warmed the caches), the reports taking turns; ratio = ours "
      "/ the peer on as many threads\n",
      terms.size(), o.report_reps);
  std::map<std::string, std::vector<double>> ms;
  std::map<std::string, std::vector<TermCount>> counts;  // of the first run
  for (std::size_t rep = 0; rep < o.report_reps; ++rep) {
    for (std::size_t k = 0; k < reporters.size(); ++k) {
      auto& r = reporters[(k + rep) % reporters.size()];
      const auto start = Clock::now();
      auto c = r.report(terms);
      ms[r.name].push_back(ms_since(start));
      if (rep == 0) counts[r.name] = std::move(c);
    }
  }
  const auto peer_on = [&](std::size_t threads) -> const Reporter* {
    for (const auto& r : reporters)
      if (r.peer && r.threads == threads) return &r;
    return nullptr;
  };
  for (const auto& r : reporters) {
    std::printf("  %-48s %zu thread%s  p50 %8.1f ms  p95 %8.1f ms", r.name.c_str(), r.threads,
                r.threads == 1 ? " " : "s", percentile(ms[r.name], 50), percentile(ms[r.name], 95));
    if (const Reporter* p = peer_on(r.threads); p && !r.peer)
      std::printf("  -> %.2fx", percentile(ms[r.name], 50) / percentile(ms[p->name], 50));
    std::printf("\n");
  }
  const Reporter* peer = peer_on(1);
  for (const auto& r : reporters) {
    if (r.peer) continue;
    std::size_t differing = 0;
    for (std::size_t i = 0; i < terms.size(); ++i) {
      const auto &a = counts[r.name][i], &b = counts[peer->name][i];
      differing += a.chunks != b.chunks || a.documents != b.documents ||
                   a.unique_documents != b.unique_documents;
    }
    std::printf("  terms whose counts differ between %s and the peer: %zu of %zu\n", r.name.c_str(),
                differing, terms.size());
  }
  std::printf("  the terms (peer's counts: chunks / documents / documents no other term hits):");
  for (std::size_t i = 0; i < terms.size(); ++i) {
    const auto& c = counts[peer->name][i];
    std::printf("%s %s %zu/%zu/%zu", i % 5 == 0 ? "\n   " : ";", terms[i].ours.c_str(), c.chunks,
                c.documents, c.unique_documents);
  }
  std::printf("\n");
  for (const auto& r : reporters) {
    if (r.peer) continue;
    std::size_t shown = 0;
    for (std::size_t i = 0; i < terms.size() && shown < 8; ++i) {
      const auto &a = counts[r.name][i], &b = counts[peer->name][i];
      if (a.chunks != b.chunks || a.documents != b.documents) {
        ++shown;
        std::printf("    %s %s: %zu/%zu/%zu vs peer %zu/%zu/%zu\n", r.name.c_str(),
                    terms[i].ours.c_str(), a.chunks, a.documents, a.unique_documents, b.chunks,
                    b.documents, b.unique_documents);
      }
    }
  }
}

Backend store_backend(const std::string& name, std::shared_ptr<vs::Collection> c) {
  Backend b;
  b.name = name;
  b.search = [c](const Query& q) { return c->search_text(ts::parse_query(q.ours), PAGE, 0).total; };
  return b;
}

// The search route's work for a page of hits: the case searched, then each hit's snippet and
// page (what the reply shows of it).
Backend route_backend(const std::string& name, const verquill::cases::CaseStore& cases) {
  Backend b;
  b.name = name;
  b.search = [&cases](const Query& q) {
    const auto query = ts::parse_query(q.ours);
    const auto found =
        verquill::advisors::retrieval::search_cases(cases, query, {CASE_ID}, PAGE, 0);
    std::size_t highlights = 0;
    for (const auto& hit : found.hits) {
      highlights +=
          verquill::cases::match_in_chunk(query, hit.match.chunk).snippet.highlights.size();
    }
    if (!found.hits.empty() && highlights == 0 && q.kind != "source")
      throw std::runtime_error("no word of \"" + q.ours + "\" marked in its hits");
    return found.total;
  };
  return b;
}

// The search term report's own code (search_terms/): the terms searched REPORT_THREADS at once.
Reporter route_reporter(const std::string& name, const verquill::cases::CaseStore& cases) {
  return {name + ", the route's report_terms", verquill::advisors::retrieval::REPORT_THREADS, false,
          [&cases](const std::vector<Query>& terms) {
            std::vector<std::string> texts;
            for (const auto& t : terms) texts.push_back(t.ours);
            const auto report =
                verquill::advisors::retrieval::report_terms(cases, {CASE_ID}, texts);
            std::vector<TermCount> out;
            for (const auto& row : report.terms) {
              if (row.error) throw std::runtime_error("the report refused " + row.term);
              out.push_back({row.chunks, row.documents, row.unique_documents});
            }
            return out;
          }};
}

}  // namespace

int main(int argc, char** argv) try {
  Options o;
  // --print-document I: the generated document I (of --seed), to read what the corpus is like.
  if (const auto shown = bench::text_option(argc, argv, "print-document", ""); !shown.empty()) {
    const auto doc =
        bench::legal::make_document(bench::option(argc, argv, "seed", o.seed), std::stoul(shown));
    std::printf("%s (%s, %zu bytes)\n%s\n", doc.source.c_str(), doc.format.c_str(), doc.text.size(),
                doc.text.c_str());
    return 0;
  }
  o.dir = bench::text_option(argc, argv, "dir", "");
  o.url = bench::text_option(argc, argv, "url", "");
  o.ingest = bench::text_option(argc, argv, "ingest", "");
  o.before_ingest = bench::text_option(argc, argv, "before-ingest", "");
  o.store_tag = bench::text_option(argc, argv, "store-tag", o.store_tag);
  o.chunks = bench::option(argc, argv, "chunks", o.chunks);
  o.seed = bench::option(argc, argv, "seed", o.seed);
  o.threads = std::max<std::size_t>(1, bench::option(argc, argv, "threads", o.threads));
  o.reps = std::max<std::size_t>(1, bench::option(argc, argv, "reps", o.reps));
  o.ingest_chunks = bench::option(argc, argv, "ingest-chunks", o.ingest_chunks);
  o.ingest_rounds = bench::option(argc, argv, "ingest-rounds", o.ingest_rounds);
  o.batch_chunks = bench::option(argc, argv, "batch-chunks", o.batch_chunks);
  o.width = bench::option(argc, argv, "width", o.width);
  o.budget_ms = double(bench::option(argc, argv, "budget-s", 10)) * 1000;
  o.report_reps = std::max<std::size_t>(1, bench::option(argc, argv, "report-reps", o.report_reps));
  o.pg_store = bench::text_option(argc, argv, "pg-store", "yes") != "no";
  if (o.dir.empty() || o.url.empty() || o.ingest.empty()) {
    std::fprintf(stderr, "usage: text_search_bench --dir DIR --url URL --ingest BIN ...\n");
    return 2;
  }
  fs::create_directories(o.dir);
  const auto total_start = Clock::now();

  const auto stats = ensure_corpus(o);
  print_corpus(stats);
  ensure_sqlite_store(o);
  ensure_peer(o);
  if (o.pg_store) ensure_pg_store(o);
  ::sync();

  // The backends, each opened afresh, each store under a case store as the service has it; the
  // first search of each store is timed apart.
  const verquill::common::embeddings::DummyEmbeddingFunction embedding;
  verquill::cases::CaseStore sqlite_cases(std::make_unique<vs::VectorStore>(o.dir / "sqlite"),
                                          embedding);
  auto sqlite_collection = sqlite_cases.store_client().get_collection(COLLECTION);
  std::vector<Backend> backends;
  {
    const auto start = Clock::now();
    const auto r = sqlite_collection->search_text(ts::parse_query("agreement"), PAGE, 0);
    const double first_ms = ms_since(start);
    const auto again = Clock::now();
    sqlite_collection->search_text(ts::parse_query("agreement"), PAGE, 0);
    std::printf(
        "\nembedded store: first search %.1f ms, the same again %.1f ms (%zu matches of "
        "\"agreement\")\n",
        first_ms, ms_since(again), r.total);
    if (r.total == 0) std::printf("  (no matches: this store has no full-text index yet)\n");
  }
  backends.push_back(store_backend("embedded", sqlite_collection));
  backends.push_back(route_backend("embedded, route", sqlite_cases));
  std::vector<Reporter> reporters{store_reporter("embedded store", sqlite_collection),
                                  route_reporter("embedded store", sqlite_cases)};
  std::unique_ptr<verquill::cases::CaseStore> pg_cases;
  const fs::path pg_cache = o.dir / "pg-cache-read";
  if (o.pg_store) {
    fs::remove_all(pg_cache);
    fs::create_directories(pg_cache);
    pg_cases = std::make_unique<verquill::cases::CaseStore>(open_pg_store(o, pg_cache), embedding);
    auto c = pg_cases->store_client().get_collection(COLLECTION);
    const auto start = Clock::now();
    const auto r = c->search_text(ts::parse_query("agreement"), PAGE, 0);
    const double first_ms = ms_since(start);
    const auto again = Clock::now();
    c->search_text(ts::parse_query("agreement"), PAGE, 0);
    std::printf(
        "PostgreSQL store: first search of a fresh instance %.1f ms (its local index built), the "
        "same again %.1f ms (%zu matches)\n",
        first_ms, ms_since(again), r.total);
    if (r.total == 0) std::printf("  (no matches: this store has no full-text index yet)\n");
    backends.push_back(store_backend("postgres-store", c));
    reporters.push_back(route_reporter("PostgreSQL store", *pg_cases));
  }
  Peer peer(o.url);
  Backend peer_backend;
  peer_backend.name = "peer";
  peer_backend.search = [&peer](const Query& q) { return peer.search(q.peer).total; };
  peer_backend.warm_up = [&peer](const Query& q) { return peer.choose(q.peer).total; };
  peer_backend.note = [&peer](const Query& q) {
    return peer.form(q.peer) == Peer::Form::one_statement ? " (1 statement)" : " (2 statements)";
  };
  backends.push_back(peer_backend);
  PeerReporter peer_one(o.url, 1), peer_many(o.url, REPORT_THREADS);
  reporters.push_back({"peer, a statement per term on 1 connection", 1, true,
                       [&](const std::vector<Query>& t) { return peer_one.report(t); }});
  reporters.push_back({"peer, a statement per term on 8 connections", REPORT_THREADS, true,
                       [&](const std::vector<Query>& t) { return peer_many.report(t); }});

  run_queries(o, backends);
  run_hit_report(o, reporters);
  sqlite_sizes(o);
  peer_sizes(o);
  compare_ingestion(o);
  pg_cases.reset();
  fs::remove_all(pg_cache);
  std::printf("\nwall time %.0f s\n", ms_since(total_start) / 1000);
  return 0;
} catch (const std::exception& e) {
  std::fprintf(stderr, "text_search_bench: %s\n", e.what());
  return 1;
}
