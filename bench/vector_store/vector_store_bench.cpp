// Vector store benchmark: durable upsert throughput (batches of 100), exact top-k query latency
// (p50/p99) and recall, and resident memory per record of a loaded collection.
//
//   vector_store_bench [--data DIR] [--n 10000,100000] [--queries 200] [--k 10] [--store DIR]
//                      [--json FILE]
//
// --data reads a saved peer data set (base.f32, queries.f32, gt_n<N>.i32/.f32, meta.json: raw
// little-endian row-major float32/int32), scores recall against its ground truth and, when
// meta.json holds the peer's rows, prints ratios to FAISS IndexFlatL2 (one query per call)
// and to the single-thread memory-bandwidth bound of one scan. Without --data, random unit
// vectors of width 1536 are generated and there is no ground truth.
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <random>
#include <span>
#include <sstream>
#include <string>
#include <vector>

#include "bench_flags.h"
#include "vector_store/distance.h"
#include "vector_store/vector_store.h"

#ifndef VECTOR_STORE_BENCH_FLAGS
// Fallback when the build does not define the macro; the text ends up in the printed header and
// under "flags" in the JSON file.
#define VECTOR_STORE_BENCH_FLAGS "unknown"
#endif

namespace {

using platform::vectors::Collection;
using platform::vectors::VectorStore;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Records per upsert call, so the batch percentiles printed later are times per 100 records, not
// per record.
constexpr std::size_t BATCH = 100;
constexpr std::size_t DEFAULT_DIM = 1536;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Takes the values by copy, so sorting leaves the caller's order alone. For {1, 2, 3, 4} and p =
// 50 the rank is 1.5, between 2 and 3, and the result is 2.5.
double percentile(std::vector<double> values, double p) {
  // Without this return, size() - 1 would wrap around for an empty vector and index far out of
  // range.
  if (values.empty()) return 0.0;
  std::sort(values.begin(), values.end());
  // Linear interpolation between closest ranks, as numpy.percentile does by default.
  const double rank = p / 100.0 * static_cast<double>(values.size() - 1);
  const auto lo = static_cast<std::size_t>(std::floor(rank));
  // At p = 100, or with a single value, lo is already the last index and lo + 1 would be past the
  // end.
  const auto hi = std::min(lo + 1, values.size() - 1);
  return values[lo] + (values[hi] - values[lo]) * (rank - static_cast<double>(lo));
}

// VmRSS and VmHWM of this process, in kB.
std::pair<long, long> resident_kb() {
  // stol skips the padding after the label and stops at the " kB" suffix. If the file cannot be
  // opened the loop does not run and both values stay 0.
  std::ifstream status("/proc/self/status");
  long rss = 0, hwm = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmRSS:", 0) == 0) rss = std::stol(line.substr(6));
    if (line.rfind("VmHWM:", 0) == 0) hwm = std::stol(line.substr(6));
  }
  return {rss, hwm};
}

// T must match the element type on disk, since the bytes are copied in without conversion. A
// missing file throws, which ends the benchmark with exit code 1.
template <class T>
std::vector<T> read_raw(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + file.string());
  const auto bytes = fs::file_size(file);
  std::vector<T> data(bytes / sizeof(T));
  in.read(reinterpret_cast<char*>(data.data()), static_cast<std::streamsize>(bytes));
  return data;
}

// Rows are drawn one after another from a fixed seed, so with the same library every run gets the
// same data, and a smaller n gives a prefix of a larger one. Normally distributed components make
// the directions uniform once each row is scaled to length 1.
std::vector<float> random_unit_rows(std::size_t n, std::size_t dim, std::uint32_t seed) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal;
  std::vector<float> rows(n * dim);
  for (std::size_t i = 0; i < n; ++i) {
    float* row = rows.data() + i * dim;
    double norm = 0.0;
    for (std::size_t j = 0; j < dim; ++j) {
      row[j] = normal(rng);
      // Summed in double, so that adding up 1536 small float squares loses little precision.
      norm += double(row[j]) * row[j];
    }
    const auto scale = static_cast<float>(1.0 / std::sqrt(norm));
    for (std::size_t j = 0; j < dim; ++j) row[j] *= scale;
  }
  return rows;
}

struct Options {
  fs::path data;
  // Must be in ascending order, as parse_sizes also guarantees: main takes the last entry as the
  // largest size.
  std::vector<std::size_t> sizes{10000, 100000};
  std::size_t queries = 200;
  std::size_t k = 10;
  // When empty, main creates a temporary directory and deletes it at the end; a directory given
  // here is kept.
  fs::path store;
  fs::path json;
};

// Empty items are skipped, the rest sorted and duplicates kept: "100000,,10000" gives {10000,
// 100000}. Text that is not a number makes stoul throw.
std::vector<std::size_t> parse_sizes(const std::string& text) {
  std::vector<std::size_t> sizes;
  std::stringstream in(text);
  for (std::string item; std::getline(in, item, ',');) {
    if (!item.empty()) sizes.push_back(std::stoul(item));
  }
  std::sort(sizes.begin(), sizes.end());
  return sizes;
}

// Appending to a named string sidesteps a false -Wrestrict of GCC 12 on literal + string.
std::string record_id(std::size_t row) {
  // The id carries the row number within the base data, so a ground-truth index can be turned into
  // the id a query returns: row 17 is "r17".
  std::string id = "r";
  id += std::to_string(row);
  return id;
}

std::string document_text(std::size_t i) {
  // About 1000 bytes, like a chunk of a legal document.
  std::string text = "Record " + std::to_string(i) + ". ";
  // Whole sentences of 77 bytes are added until the length reaches 1000, so record 0, with its
  // 10-byte prefix, ends at 1011 bytes.
  while (text.size() < 1000) {
    text += "The parties agree that the deposition transcript shall be kept confidential. ";
  }
  return text;
}

// Adds up the CPU time of all threads, so a difference of two readings can exceed the elapsed time
// when the store works in parallel.
double process_cpu_seconds() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

struct LoadResult {
  double seconds = 0;
  double cpu_seconds = 0;  // of the whole process (the store's threads) during the upserts
  // One entry per upsert call, the shorter last batch included.
  std::vector<double> batch_ms;
};

// Appends rows [from, to) to the collection in durable batches of BATCH records; only the
// upsert calls are timed.
LoadResult load_rows(Collection& c, const std::vector<float>& base, std::size_t dim,
                     std::size_t from, std::size_t to) {
  LoadResult result;
  std::vector<std::string> ids, documents, metadatas;
  std::vector<std::vector<float>> vectors;
  for (std::size_t start = from; start < to; start += BATCH) {
    // The last batch may be short: for rows 0 to 250 the batches hold 100, 100 and 50 records.
    const std::size_t end = std::min(start + BATCH, to);
    ids.clear();
    documents.clear();
    metadatas.clear();
    vectors.clear();
    for (std::size_t i = start; i < end; ++i) {
      ids.push_back(record_id(i));
      documents.push_back(document_text(i));
      // Fifty consecutive rows share one source name, like chunks of one document: row 123 becomes
      // chunk 23 of doc_2.txt.
      metadatas.push_back(R"({"case_id":"bench","source":"doc_)" + std::to_string(i / 50) +
                          R"(.txt","chunk_index":)" + std::to_string(i % 50) + "}");
      vectors.emplace_back(base.begin() + static_cast<std::ptrdiff_t>(i * dim),
                           base.begin() + static_cast<std::ptrdiff_t>((i + 1) * dim));
    }
    // The CPU clock is read outside the wall-clock interval, so reading it adds nothing to the
    // measured seconds.
    const double cpu = process_cpu_seconds();
    const auto t = Clock::now();
    // The four vectors are parallel: index i in each of them describes the same record.
    c.upsert(ids, documents, metadatas, vectors);
    const double s = seconds_since(t);
    result.cpu_seconds += process_cpu_seconds() - cpu;
    result.seconds += s;
    result.batch_ms.push_back(s * 1e3);
  }
  return result;
}

// Child mode: open the store, load one collection with a first query, report memory.
int memory_probe(const fs::path& store_dir, const std::string& name, std::size_t dim) {
  // Runs in a process of its own, so the base vectors and earlier collections held by the
  // benchmark do not inflate these figures.
  const auto [rss_before, hwm_before] = resident_kb();
  VectorStore store(store_dir);
  auto c = store.get_collection(name);
  // Baseline taken after opening but before the query, so that the later growth reflects loading
  // the collection rather than opening the store.
  const auto opened = resident_kb();
  const auto t = Clock::now();
  // The hits are ignored: the query is there to make the collection load. Writing q[0] requires
  // dim to be at least 1.
  std::vector<float> q(dim, 0.0f);
  q[0] = 1.0f;
  c->query(q, 10);
  const double load_s = seconds_since(t);
  const auto [rss_after, hwm_after] = resident_kb();
  // The order and number of these fields must match the fscanf in main, which reads this line
  // through a pipe.
  std::printf("%zu %ld %ld %ld %ld %.3f\n", c->count(), opened.first, rss_after, hwm_after,
              rss_before, load_s);
  (void)hwm_before;
  return 0;
}

}  // namespace

// The function-level try covers everything from option parsing to the JSON output; an exception
// ends in the handler at the bottom with exit code 1.
int main(int argc, char** argv) try {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // Advances the loop's own i, captured by reference, so the value is not parsed again as an
    // option.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) throw std::runtime_error(arg + " needs a value");
      return argv[++i];
    };
    if (arg == "--memory-probe") {
      // Each value is read in a statement of its own, which fixes the order: directory, collection
      // name, dimension.
      const fs::path dir = value();
      const std::string name = value();
      return memory_probe(dir, name, std::stoul(value()));
    }
    if (arg == "--data")
      o.data = value();
    else if (arg == "--n")
      o.sizes = parse_sizes(value());
    else if (arg == "--queries")
      o.queries = std::stoul(value());
    else if (arg == "--k")
      o.k = std::stoul(value());
    else if (arg == "--store")
      o.store = value();
    else if (arg == "--json")
      o.json = value();
    else {
      std::cerr << "usage: vector_store_bench [--data DIR] [--n 10000,100000] [--queries 200] "
                   "[--k 10] [--store DIR] [--json FILE]\n";
      return 2;
    }
  }
  // Reached with --n "" or --n ","; back() on an empty vector would be undefined behaviour.
  if (o.sizes.empty()) throw std::runtime_error("--n is empty");
  const std::size_t n_max = o.sizes.back();

  // ---- data --------------------------------------------------------------------------------
  std::size_t dim = DEFAULT_DIM;
  std::vector<float> base, queries;
  nlohmann::json meta;
  if (!o.data.empty()) {
    std::ifstream meta_file(o.data / "meta.json");
    // Without meta.json, meta stays null and contains() is false for every key, so the default
    // width applies and the peer comparison is skipped.
    if (meta_file) meta = nlohmann::json::parse(meta_file);
    if (meta.contains("dim")) dim = meta["dim"].get<std::size_t>();
    base = read_raw<float>(o.data / "base.f32");
    queries = read_raw<float>(o.data / "queries.f32");
    if (base.size() < n_max * dim) throw std::runtime_error("base.f32 holds fewer rows than --n");
  } else {
    // The seeds differ because equal ones would make the queries copies of the first base rows.
    base = random_unit_rows(n_max, dim, 42);
    // At least one row is made even for --queries 0, because the loading query below reads the
    // first one regardless.
    queries = random_unit_rows(std::max<std::size_t>(o.queries, 1), dim, 43);
  }
  const std::size_t n_queries = std::min(o.queries, queries.size() / dim);

  bool remove_store = false;
  if (o.store.empty()) {
    // mkdtemp replaces the six X characters in place, so it needs a writable string, which then
    // holds the real path.
    std::string pattern = (fs::temp_directory_path() / "vector-store-bench-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    o.store = pattern;
    remove_store = true;
  }

  std::printf("# vector_store_bench: kernel %s; compiler flags: %s\n",
              platform::vectors::distance_kernel_name(), VECTOR_STORE_BENCH_FLAGS);
  std::printf("# data: %s, %zu x %zu base, %zu queries, k=%zu; store in %s\n",
              o.data.empty() ? "random unit vectors (seed 42/43)" : o.data.c_str(), n_max, dim,
              n_queries, o.k, o.store.c_str());

  nlohmann::json results = nlohmann::json::array();
  std::map<std::size_t, double> p50_by_n;
  {
    // The store lives in this block so that it is destroyed before the probe process opens the
    // same directory.
    VectorStore store(o.store);
    for (std::size_t n : o.sizes) {
      const std::string name = "bench_n" + std::to_string(n);
      // A collection may remain from an earlier run in a kept directory, or from a size listed
      // twice; dropping it makes each load start empty.
      if (auto names = store.list_collections();
          std::find(names.begin(), names.end(), name) != names.end()) {
        store.delete_collection(name);
      }
      auto c = store.get_or_create_collection(name);

      const LoadResult load = load_rows(*c, base, dim, 0, n);
      const double upsert_rate = static_cast<double>(n) / load.seconds;
      std::printf(
          "n=%zu upsert: %.0f records/s (batches of %zu, durable commit each), "
          "batch p50 %.2f ms p99 %.2f ms; CPU %.1f us per record\n",
          n, upsert_rate, BATCH, percentile(load.batch_ms, 50), percentile(load.batch_ms, 99),
          load.cpu_seconds / double(n) * 1e6);
      std::fflush(stdout);

      // The first query loads the collection into memory from disk; then a short warm-up.
      auto t = Clock::now();
      c->query(std::span<const float>(queries.data(), dim), o.k);
      const double first_query_s = seconds_since(t);
      for (std::size_t i = 0; i < std::min<std::size_t>(5, n_queries); ++i) {
        c->query(std::span<const float>(queries.data() + i * dim, dim), o.k);
      }

      std::vector<int> truth;
      std::vector<float> truth_distance;
      // Ground truth is kept per size, because the nearest rows change as more of the base is
      // included.
      const fs::path gt = o.data / ("gt_n" + std::to_string(n) + ".i32");
      if (!o.data.empty() && fs::exists(gt)) {
        truth = read_raw<int>(gt);
        truth_distance = read_raw<float>(o.data / ("gt_n" + std::to_string(n) + ".f32"));
      }
      // Neighbours stored per query. The divisor is all queries in the file, not n_queries, since
      // the file covers them all: 2000 entries for 200 queries give 10.
      const std::size_t gt_k = truth.empty() ? 0 : truth.size() / (queries.size() / dim);

      std::vector<double> ms;
      std::size_t found = 0, expected = 0;
      double max_distance_error = 0.0;
      for (std::size_t qi = 0; qi < n_queries; ++qi) {
        const std::span<const float> q(queries.data() + qi * dim, dim);
        // The timer stops before any scoring, so checking against the ground truth does not count
        // as latency.
        t = Clock::now();
        const auto hits = c->query(q, o.k);
        ms.push_back(seconds_since(t) * 1e3);
        if (gt_k == 0) continue;
        // Scores no deeper than both lists allow: with k = 10 and 5 stored neighbours, 5 are
        // compared.
        const std::size_t kk = std::min(o.k, gt_k);
        for (std::size_t j = 0; j < kk; ++j) {
          const std::string want = record_id(static_cast<std::size_t>(truth[qi * gt_k + j]));
          ++expected;
          // A true neighbour counts wherever it appears among the first kk hits; its rank does not
          // matter for recall.
          for (std::size_t h = 0; h < std::min(kk, hits.size()); ++h) {
            if (hits[h].id == want) {
              ++found;
              break;
            }
          }
          // Distances are compared rank by rank, not by id, so two equally distant records in
          // swapped order add no error.
          if (j < hits.size()) {
            max_distance_error =
                std::max(max_distance_error,
                         std::abs(double(hits[j].distance) - truth_distance[qi * gt_k + j]));
          }
        }
      }
      double mean = 0;
      for (double v : ms) mean += v;
      // The divisor is at least 1, so --queries 0 gives a mean of 0 instead of dividing by zero.
      mean /= static_cast<double>(std::max<std::size_t>(ms.size(), 1));
      const double p50 = percentile(ms, 50), p99 = percentile(ms, 99);
      p50_by_n[n] = p50;
      nlohmann::json row = {{"n", n},
                            {"upsert_per_s", upsert_rate},
                            {"first_query_s", first_query_s},
                            {"p50_ms", p50},
                            {"p99_ms", p99},
                            {"mean_ms", mean},
                            {"queries", n_queries}};
      std::printf(
          "n=%zu query: p50 %.3f ms, p99 %.3f ms, mean %.3f ms over %zu queries "
          "(first query, loading from disk: %.2f s)",
          n, p50, p99, mean, n_queries, first_query_s);
      // Without ground truth nothing was expected, and the recall fields are left out of the row
      // rather than reported as 0.
      if (expected > 0) {
        const double recall = double(found) / double(expected);
        row["recall"] = recall;
        row["max_distance_error"] = max_distance_error;
        std::printf("; recall@%zu %.4f, max |distance - truth| %.2g", o.k, recall,
                    max_distance_error);
      }
      std::printf("\n");
      std::fflush(stdout);
      results.push_back(row);
    }
  }

  // ---- memory: a fresh process opens the store and loads the largest collection --------------
  {
    // popen runs a shell, so /proc/self/exe is resolved here, in this process.
    const std::string command = fs::read_symlink("/proc/self/exe").string() + " --memory-probe '" +
                                o.store.string() + "' bench_n" + std::to_string(n_max) + " " +
                                std::to_string(dim);
    std::FILE* pipe = popen(command.c_str(), "r");
    std::size_t count = 0;
    long opened_kb = 0, loaded_kb = 0, hwm_kb = 0, start_kb = 0;
    double load_s = 0;
    // All six fields must parse, and a count above 0 keeps the division below valid; a pipe that
    // could not be opened is ruled out first.
    if (pipe != nullptr &&
        std::fscanf(pipe, "%zu %ld %ld %ld %ld %lf", &count, &opened_kb, &loaded_kb, &hwm_kb,
                    &start_kb, &load_s) == 6 &&
        count > 0) {
      // The readings are in kB, hence 1024. Growth of 60000 kB over 10000 records is 6144 bytes
      // each, exactly the size of a 1536-wide float vector.
      const double per_record = (loaded_kb - opened_kb) * 1024.0 / double(count);
      std::printf(
          "memory: n=%zu loaded in %.2f s; VmRSS %ld kB before the load, %ld kB after, "
          "VmHWM %ld kB -> %.0f bytes per record (vector alone: %zu)\n",
          count, load_s, opened_kb, loaded_kb, hwm_kb, per_record, dim * sizeof(float));
      // Shares the array with the query rows but has no "p50_ms" key, which is how the comparison
      // below passes over it.
      results.push_back({{"memory_n", count},
                         {"vmrss_before_kb", opened_kb},
                         {"vmrss_after_kb", loaded_kb},
                         {"vmhwm_kb", hwm_kb},
                         {"bytes_per_record", per_record},
                         {"load_s", load_s}});
    } else {
      std::printf("memory: probe failed\n");
    }
    // Waits for the child to exit, so the probe is finished with the store before the directory
    // may be removed.
    if (pipe != nullptr) pclose(pipe);
  }

  // ---- comparison with the peer run on the same data ----------------------------------------
  if (meta.contains("rows") && meta.contains("read_bw_gbs")) {
    const double read_bw = meta["read_bw_gbs"].get<double>();
    auto ratio = [](double a, double b) {
      char text[32] = "-";
      // With no peer figure b is 0 and the text stays "-".
      if (b > 0) std::snprintf(text, sizeof text, "%.2f", a / b);
      return std::string(text);
    };
    std::printf("\n%-8s %-26s %10s %10s %12s %12s\n", "n", "row", "p50 ms", "p99 ms", "x faiss p50",
                "x bound");
    for (std::size_t n : o.sizes) {
      // Time in ms to read n vectors once: 100000 x 1536 x 4 bytes is 614.4 MB, which at 10 GB/s
      // takes 61.44 ms.
      const double bound = double(n) * double(dim) * 4.0 / (read_bw * 1e9) * 1e3;
      // Both stay 0 if the peer has no matching row; its table line is then left out and the
      // ratios show "-".
      double faiss_p50 = 0, faiss_p99 = 0;
      for (const auto& row : meta["rows"]) {
        if (row.value("n", 0) == static_cast<int>(n) &&
            row.value("method", "") == "faiss flat single") {
          faiss_p50 = row.value("p50_ms", 0.0);
          faiss_p99 = row.value("p99_ms", 0.0);
        }
      }
      const nlohmann::json* ours = nullptr;
      for (const auto& r : results) {
        // "p50_ms" is tested first because the memory row has no "n" to read. The pointer stays
        // valid as results is not changed any more.
        if (r.contains("p50_ms") && r["n"].get<std::size_t>() == n) ours = &r;
      }
      if (ours == nullptr) continue;
      const double p50 = (*ours)["p50_ms"].get<double>(), p99 = (*ours)["p99_ms"].get<double>();
      if (faiss_p50 > 0) {
        std::printf("%-8zu %-26s %10.3f %10.3f %12.2f %12.2f\n", n, "faiss flat single (peer)",
                    faiss_p50, faiss_p99, 1.0, faiss_p50 / bound);
      }
      std::printf("%-8zu %-26s %10.3f %10s %12s %12.2f\n", n, "bound: mem-bw scan", bound, "-",
                  ratio(bound, faiss_p50).c_str(), 1.0);
      std::printf("%-8zu %-26s %10.3f %10.3f %12s %12.2f\n", n, "vector_store (this)", p50, p99,
                  ratio(p50, faiss_p50).c_str(), p50 / bound);
    }
    std::printf(
        "# 'x faiss p50' = p50 / FAISS flat single p50 (<1 is faster); 'x bound' = p50 / "
        "(n*dim*4 bytes at the peer's measured %.1f GB/s single-thread read bandwidth)\n",
        read_bw);
  }

  if (!o.json.empty()) {
    std::ofstream out(o.json);
    out << nlohmann::json{{"kernel", platform::vectors::distance_kernel_name()},
                          {"flags", VECTOR_STORE_BENCH_FLAGS},
                          {"rows", results}}
               .dump(1)
        << "\n";
  }
  // Applies to the temporary directory made above; one named with --store keeps its collections.
  if (remove_store) fs::remove_all(o.store);
  return 0;
} catch (const std::exception& e) {
  std::cerr << "vector_store_bench: " << e.what() << "\n";
  return 1;
}
