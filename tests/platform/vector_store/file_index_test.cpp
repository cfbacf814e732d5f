// The search over compact codes with re-ranking gives exactly the answers of the plain float32
// scan, on data sets chosen to stress its error bounds; and the vector files beside the
// database follow every write, and are built again whenever they do not match it.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <sys/wait.h>
#include <unistd.h>

#include "test_support.h"
#include "vector_store/compact_codes.h"
#include "vector_store/distance.h"
#include "vector_store/file_index.h"
#include "vector_store/vector_file.h"
#include "vector_store/vector_index.h"
#include "vector_store/vector_store.h"

namespace platform::vectors {
namespace {

using testing::TempDir;
using Rows = std::vector<std::vector<float>>;

// ---------------------------------------------------------------------------------------------
// Data sets

struct DataSet {
  const char* name;
  Rows vectors;
  Rows queries;
};

void normalise(std::vector<float>& v) {
  double n = 0;
  for (float x : v) n += double(x) * x;
  if (n == 0) return;
  const float inv = float(1.0 / std::sqrt(n));
  for (float& x : v) x *= inv;
}

Rows gaussian(std::size_t n, std::size_t dim, std::uint32_t seed, float sigma = 1.0f) {
  std::mt19937 rng(seed);
  std::normal_distribution<float> normal(0.0f, sigma);
  Rows rows(n, std::vector<float>(dim));
  for (auto& r : rows) {
    for (float& x : r) x = normal(rng);
  }
  return rows;
}

// Unit vectors, as embeddings are.
Rows unit(std::size_t n, std::size_t dim, std::uint32_t seed) {
  Rows rows = gaussian(n, dim, seed);
  for (auto& r : rows) normalise(r);
  return rows;
}

// Unit vectors in tight clusters around a few centres, as the chunks of related documents are;
// the queries sit near the centres, so that many vectors compete for the last places.
DataSet clustered(std::size_t n, std::size_t dim) {
  const Rows centres = unit(12, dim, 21);
  Rows noise = gaussian(n, dim, 22, 0.02f);
  Rows vectors;
  for (std::size_t i = 0; i < n; ++i) {
    std::vector<float> v = centres[i % centres.size()];
    for (std::size_t j = 0; j < dim; ++j) v[j] += noise[i][j];
    normalise(v);
    vectors.push_back(std::move(v));
  }
  Rows queries;
  Rows jitter = gaussian(4, dim, 23, 0.01f);
  for (std::size_t q = 0; q < 4; ++q) {
    std::vector<float> v = centres[q];
    for (std::size_t j = 0; j < dim; ++j) v[j] += jitter[q][j];
    normalise(v);
    queries.push_back(std::move(v));
  }
  return {"clustered", vectors, queries};
}

DataSet duplicates(std::size_t dim) {
  const Rows distinct = unit(5, dim, 31);
  Rows vectors;
  for (std::size_t i = 0; i < 250; ++i) vectors.push_back(distinct[i % 5]);
  return {"duplicates", vectors, {distinct[0], distinct[3], unit(1, dim, 32)[0]}};
}

// Zero vectors, as the zero-vector embedding function writes them, among a few others.
DataSet zeros(std::size_t dim) {
  Rows vectors(200, std::vector<float>(dim, 0.0f));
  const Rows some = unit(20, dim, 41);
  for (std::size_t i = 0; i < some.size(); ++i) vectors[i * 10 + 3] = some[i];
  return {"zero vectors", vectors, {std::vector<float>(dim, 0.0f), some[4], unit(1, dim, 42)[0]}};
}

// Vectors at the cut-off distance 0.85 from the query, give or take a few float steps, so that
// whether each passes the cut-off depends on the last bit of its distance.
DataSet at_cutoff(std::size_t dim) {
  const std::vector<float> query = unit(1, dim, 51)[0];
  const Rows directions = unit(300, dim, 52);
  Rows vectors;
  for (std::size_t i = 0; i < directions.size(); ++i) {
    const float radius = std::sqrt(0.85f) * (1.0f + float(int(i % 7) - 3) * 1e-7f);
    std::vector<float> v(dim);
    for (std::size_t j = 0; j < dim; ++j) v[j] = query[j] + radius * directions[i][j];
    vectors.push_back(std::move(v));
  }
  return {"at the cut-off", vectors, {query}};
}

// Components of very different magnitudes in one vector, and vectors of very different norms.
DataSet uneven(std::size_t dim) {
  Rows vectors = gaussian(300, dim, 61);
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    vectors[i][i % dim] *= 1000.0f;
    const float scale = std::pow(10.0f, float(int(i % 9) - 4));
    for (float& x : vectors[i]) x *= scale;
  }
  return {"uneven magnitudes", vectors, {gaussian(1, dim, 62)[0], vectors[7]}};
}

std::vector<DataSet> data_sets() {
  std::vector<DataSet> sets;
  sets.push_back({"random 1536", unit(1500, 1536, 1), unit(4, 1536, 2)});
  sets.push_back(clustered(1500, 1536));
  sets.push_back({"random, odd width", gaussian(700, 13, 3), gaussian(4, 13, 4)});
  sets.push_back(duplicates(1536));
  sets.push_back(zeros(1536));
  sets.push_back(at_cutoff(1536));
  sets.push_back(uneven(100));
  return sets;
}

// Distances compared bit for bit: the re-rank must reproduce the plain scan exactly.
std::string difference(const std::vector<Neighbour>& got, const std::vector<Neighbour>& want) {
  if (got.size() != want.size()) {
    return std::to_string(got.size()) + " neighbours instead of " + std::to_string(want.size());
  }
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i].key != want[i].key ||
        std::memcmp(&got[i].distance, &want[i].distance, sizeof(float)) != 0) {
      return "at " + std::to_string(i) + ": key " + std::to_string(got[i].key) + " at " +
             std::to_string(got[i].distance) + " instead of key " + std::to_string(want[i].key) +
             " at " + std::to_string(want[i].distance);
    }
  }
  return "";
}

// ---------------------------------------------------------------------------------------------
// Bounds

TEST(CompactBounds, HoldForEveryDistanceKernel) {
  for (const DataSet& set : data_sets()) {
    SCOPED_TRACE(set.name);
    const std::size_t dim = set.vectors[0].size(), stride = code_stride(dim);
    std::vector<std::byte> records(set.vectors.size() * stride);
    for (std::size_t i = 0; i < set.vectors.size(); ++i) {
      encode_compact(set.vectors[i], records.data() + i * stride);
    }
    std::vector<double> lower(set.vectors.size()), upper(set.vectors.size());
    Rows queries = set.queries;
    queries.push_back(set.vectors[1]);  // at distance 0 from a stored vector
    for (const auto& query : queries) {
      CompactQuery compact(query);
      compact.bounds(records.data(), set.vectors.size(), stride, lower.data(), upper.data());
      for (const DistanceKernel& kernel : supported_distance_kernels()) {
        for (std::size_t i = 0; i < set.vectors.size(); ++i) {
          float d;
          kernel.rows(query.data(), set.vectors[i].data(), 1, dim, &d);
          ASSERT_LE(lower[i], d) << kernel.name << ", vector " << i;
          ASSERT_GE(upper[i], d) << kernel.name << ", vector " << i;
        }
      }
    }
  }
}

TEST(CompactBounds, AreTightEnoughToRuleOutMostVectors) {
  // Not a guarantee but the point of the codes: on embeddings, the interval is a small part of
  // the spread of distances.
  const Rows vectors = unit(500, 1536, 71);
  const auto query = unit(1, 1536, 72)[0];
  const std::size_t stride = code_stride(1536);
  std::vector<std::byte> records(vectors.size() * stride);
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    encode_compact(vectors[i], records.data() + i * stride);
  }
  std::vector<double> lower(vectors.size()), upper(vectors.size());
  CompactQuery(query).bounds(records.data(), vectors.size(), stride, lower.data(), upper.data());
  double widest = 0;
  for (std::size_t i = 0; i < vectors.size(); ++i) widest = std::max(widest, upper[i] - lower[i]);
  EXPECT_LT(widest, 0.05);  // distances between random unit vectors spread over about 0.3
}

// ---------------------------------------------------------------------------------------------
// Search against the plain scan

TEST(FileSearch, GivesTheAnswersOfThePlainScanThroughWritesAndRemovals) {
  TempDir dir;
  std::int64_t id = 0;
  for (const DataSet& set : data_sets()) {
    SCOPED_TRACE(set.name);
    const std::size_t dim = set.vectors[0].size(), n = set.vectors.size();
    auto plain = make_exact_index(dim);
    auto file = VectorFile::create(dir.path(), ++id, dim);
    // Keys with gaps, as row ids are after deletions.
    for (std::size_t i = 0; i < n; ++i) {
      const RowKey key = RowKey(3 * i + 1);
      plain->upsert(key, set.vectors[i]);
      file->upsert(key, set.vectors[i]);
    }
    file->commit(1);

    auto check = [&](const char* when, std::uint64_t version) {
      SCOPED_TRACE(when);
      std::string why;
      auto on_disk = VectorFile::open(dir.path(), id, version, dim, &why);
      ASSERT_NE(on_disk, nullptr) << why;
      EXPECT_EQ(on_disk->live(), plain->size());
      const FileIndex index(VectorFile::open(dir.path(), id, version, dim, nullptr));
      for (const auto& query : set.queries) {
        for (const std::size_t k : {std::size_t{1}, std::size_t{10}, std::size_t{100}, n + 5}) {
          SCOPED_TRACE("k=" + std::to_string(k));
          SearchCounts counts;
          const auto want = plain->search(query, k);
          EXPECT_EQ(difference(index.search(query, k, &counts), want), "");
          EXPECT_EQ(counts.scanned, plain->size());
          EXPECT_GE(counts.reranked, std::min(k, plain->size()));
          EXPECT_EQ(difference(search_file(*on_disk, query, k), want), "");
        }
      }
    };
    check("written", 1);

    // Replace every fifth vector (in place) and remove every third; add a few at the end.
    const Rows fresh = gaussian(n / 5 + 10, dim, 99);
    std::vector<RowKey> removed;
    for (std::size_t i = 0; i < n; ++i) {
      const RowKey key = RowKey(3 * i + 1);
      if (i % 3 == 0) {
        removed.push_back(key);
        plain->remove(key);
        EXPECT_TRUE(file->remove(key));
      } else if (i % 5 == 0) {
        plain->upsert(key, fresh[i / 5]);
        file->upsert(key, fresh[i / 5]);
      }
    }
    EXPECT_FALSE(file->remove(2));  // never there
    for (std::size_t i = 0; i < 10; ++i) {
      plain->upsert(RowKey(3 * n + i + 1), fresh[n / 5 + i]);
      file->upsert(RowKey(3 * n + i + 1), fresh[n / 5 + i]);
    }
    file->commit(2);
    check("after replacements, removals and additions", 2);
    EXPECT_EQ(VectorFile::open(dir.path(), id, 1, dim, nullptr), nullptr);  // an older version
  }
}

TEST(FileSearch, CompactionKeepsTheAnswers) {
  TempDir dir;
  const Rows vectors = unit(4000, 64, 5);
  auto plain = make_exact_index(64);
  auto file = VectorFile::create(dir.path(), 1, 64);
  for (std::size_t i = 0; i < vectors.size(); ++i) {
    plain->upsert(RowKey(i + 1), vectors[i]);
    file->upsert(RowKey(i + 1), vectors[i]);
  }
  file->commit(1);
  const auto size_before = std::filesystem::file_size(dir.path() / "c1.codes");
  for (std::size_t i = 0; i < vectors.size(); i += 2) {
    plain->remove(RowKey(i + 1));
    file->remove(RowKey(i + 1));
  }
  file->commit(2);
  ASSERT_TRUE(file->wants_compaction());
  file->compact();
  EXPECT_EQ(file->slots(), plain->size());  // the removed slots are gone
  EXPECT_LT(std::filesystem::file_size(dir.path() / "c1.codes"), size_before);
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "c1.codes.new"));
  const FileIndex index(std::move(file));
  for (const auto& query : unit(5, 64, 6)) {
    EXPECT_EQ(difference(index.search(query, 10), plain->search(query, 10)), "");
  }
  std::string why;
  auto reopened = VectorFile::open(dir.path(), 1, 2, 64, &why);
  ASSERT_NE(reopened, nullptr) << why;
  EXPECT_EQ(reopened->slots(), plain->size());
}

// ---------------------------------------------------------------------------------------------
// The files beside the database

constexpr std::size_t DIM = 24;

// A store whose debug lines are kept, with the records it was given kept beside it, to compute
// the answers of a plain scan over them.
class StoreFiles : public ::testing::Test {
 public:
  std::filesystem::path store_dir() const { return dir_.path() / "store"; }
  std::filesystem::path files() const { return store_dir() / "vectors"; }

  VectorStore& open(StoreOptions options = {}) {
    store_.reset();
    options.log = [this](LogLevel, const std::string& line) {
      std::lock_guard lock(mutex_);
      lines_.push_back(line);
    };
    store_ = std::make_unique<VectorStore>(store_dir(), std::move(options));
    return *store_;
  }
  void close() { store_.reset(); }

  std::string log() {
    std::lock_guard lock(mutex_);
    std::string all;
    for (const auto& line : lines_) all += line + "\n";
    return all;
  }

 protected:
  std::size_t lines_with(const std::string& text) {
    std::lock_guard lock(mutex_);
    return std::count_if(lines_.begin(), lines_.end(),
                         [&](const std::string& l) { return l.find(text) != std::string::npos; });
  }

  void write(Collection& c, const std::string& source, std::size_t n, std::uint32_t seed) {
    DocumentRecords d;
    d.info.source = d.info.format = d.info.sha256 = d.info.fingerprint = source;
    const Rows rows = gaussian(n, DIM, seed);
    for (std::size_t i = 0; i < n; ++i) {
      const std::string id = source + ":" + std::to_string(i);
      d.ids.push_back(id);
      d.documents.push_back("text");
      d.metadatas_json.push_back("{}");
      d.vectors.push_back(rows[i]);
    }
    c.replace_documents({d});
    for (auto it = model_.begin(); it != model_.end();) {
      it = it->first.rfind(source + ":", 0) == 0 ? model_.erase(it) : std::next(it);
    }
    for (std::size_t i = 0; i < n; ++i) model_[d.ids[i]] = rows[i];
  }
  void forget(const std::string& source) {
    for (auto it = model_.begin(); it != model_.end();) {
      it = it->first.rfind(source + ":", 0) == 0 ? model_.erase(it) : std::next(it);
    }
  }

  // The collection's answers against a plain scan over the records it should hold.
  void expect_answers(Collection& c) {
    for (const auto& query : gaussian(4, DIM, 777)) {
      std::vector<std::pair<float, std::string>> want;
      for (const auto& [id, v] : model_) {
        float d;
        squared_l2_rows(query.data(), v.data(), 1, DIM, &d);
        want.emplace_back(d, id);
      }
      std::sort(want.begin(), want.end());
      const auto got = c.query(query, 10);
      ASSERT_EQ(got.size(), std::min<std::size_t>(10, want.size()));
      for (std::size_t i = 0; i < got.size(); ++i) {
        EXPECT_EQ(got[i].id, want[i].second);
        EXPECT_EQ(got[i].distance, want[i].first);
      }
    }
  }

  TempDir dir_;
  std::map<std::string, std::vector<float>> model_;
  std::unique_ptr<VectorStore> store_;
  std::mutex mutex_;
  std::vector<std::string> lines_;
};

TEST_F(StoreFiles, FollowWritesSoThatAReopenedStoreNeedsNoRebuild) {
  struct Case {
    const char* name;
    bool loaded;  // queried (its files mapped) before the writes
  };
  for (const Case& k : {Case{"loaded", true}, Case{"not loaded", false}}) {
    SCOPED_TRACE(k.name);
    model_.clear();
    auto& s = open();
    const std::string name = std::string("c-") + (k.loaded ? "l" : "u");
    auto c = s.get_or_create_collection(name);
    write(*c, "a", 300, 1);
    write(*c, "b", 200, 2);
    c.reset();
    c = open().get_collection(name);
    if (k.loaded) expect_answers(*c);
    write(*c, "a", 150, 3);  // a new version: 150 replaced, 150 removed
    EXPECT_EQ(c->delete_document("b"), std::optional<std::size_t>(200));
    forget("b");
    write(*c, "c", 50, 4);
    expect_answers(*c);
    c.reset();
    c = open().get_collection(name);
    expect_answers(*c);
    EXPECT_EQ(lines_with("building the vector files of collection " + name), 0u);
  }
}

// Files that do not match the database are built again, whatever is wrong with them.
TEST_F(StoreFiles, ThatDoNotMatchAreBuiltAgain) {
  struct Case {
    const char* name;
    std::function<void(StoreFiles&)> spoil;
    const char* reason;
  };
  const std::vector<Case> cases = {
      {"version behind the database",
       [](StoreFiles& t) {
         sqlite3* db = nullptr;
         ASSERT_EQ(sqlite3_open((t.store_dir() / "vectors.sqlite3").c_str(), &db), SQLITE_OK);
         ASSERT_EQ(sqlite3_exec(db, "UPDATE collections SET version = version + 1", nullptr,
                                nullptr, nullptr),
                   SQLITE_OK);
         sqlite3_close(db);
       },
       "version 2 instead of 3"},
      {"truncated floats",
       [](StoreFiles& t) {
         const auto path = t.files() / "c1.floats";
         std::filesystem::resize_file(path, std::filesystem::file_size(path) - 4);
       },
       "truncated"},
      {"truncated codes header",
       [](StoreFiles& t) { std::filesystem::resize_file(t.files() / "c1.codes", 10); },
       "truncated header"},
      {"a byte of the header changed",
       [](StoreFiles& t) {
         std::fstream f(t.files() / "c1.codes", std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(40);
         f.put('\x7f');
       },
       "not whole"},
      {"of another width",
       [](StoreFiles& t) {
         sqlite3* db = nullptr;
         ASSERT_EQ(sqlite3_open((t.store_dir() / "vectors.sqlite3").c_str(), &db), SQLITE_OK);
         sqlite3_stmt* stmt = nullptr;
         sqlite3_prepare_v2(db, "SELECT version FROM collections", -1, &stmt, nullptr);
         ASSERT_EQ(sqlite3_step(stmt), SQLITE_ROW);
         const auto v = std::uint64_t(sqlite3_column_int64(stmt, 0));
         sqlite3_finalize(stmt);
         sqlite3_close(db);
         auto other = VectorFile::create(t.files(), 1, DIM + 1);
         other->upsert(1, std::vector<float>(DIM + 1, 0.5f));
         other->commit(v);
       },
       "width 25 instead of 24"},
      {"a mix of two sets",
       [](StoreFiles& t) {
         auto other = VectorFile::create(t.files() / "other", 1, DIM);
         other->upsert(1, std::vector<float>(DIM, 0.5f));
         other->commit(1);
         std::filesystem::copy_file(t.files() / "other" / "c1.keys", t.files() / "c1.keys",
                                    std::filesystem::copy_options::overwrite_existing);
         std::filesystem::remove_all(t.files() / "other");
       },
       "files of different sets"},
      {"absent", [](StoreFiles& t) { std::filesystem::remove(t.files() / "c1.codes"); }, "absent"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::filesystem::remove_all(store_dir());
    model_.clear();
    {
      auto c = open().get_or_create_collection("c");
      write(*c, "a", 300, 1);
      write(*c, "b", 100, 2);
    }
    close();
    k.spoil(*this);
    auto c = open().get_collection("c");
    expect_answers(*c);
    EXPECT_EQ(lines_with("building the vector files of collection c (" + std::string(k.reason)), 1u)
        << log();
    // Built again, they serve the next store without another rebuild.
    c.reset();
    c = open().get_collection("c");
    expect_answers(*c);
    EXPECT_EQ(lines_with("building the vector files"), 1u);
    lines_.clear();
  }
}

// The process dies after the database committed a write and before the files followed it.
TEST_F(StoreFiles, ACrashBetweenTheCommitAndTheFilesIsFollowedByARebuild) {
  {
    auto c = open().get_or_create_collection("c");
    write(*c, "a", 300, 1);
  }
  close();
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    StoreOptions options;
    options.on_progress = [](std::string_view point, const std::string&) {
      if (point == "files") _exit(0);
    };
    VectorStore store(store_dir(), options);
    auto c = store.get_collection("c");
    expect_answers(*c);  // mapped, so that the files would have been written in place
    write(*c, "a", 200, 5);
    _exit(1);  // not reached: the write ends the process
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0);
  // The write reached the database: the model follows it.
  const Rows rows = gaussian(200, DIM, 5);
  forget("a");
  for (std::size_t i = 0; i < 200; ++i) model_["a:" + std::to_string(i)] = rows[i];

  auto c = open().get_collection("c");
  expect_answers(*c);
  EXPECT_EQ(lines_with("building the vector files of collection c (version 1 instead of 2)"), 1u);
}

TEST_F(StoreFiles, GoWithTheirCollection) {
  auto& s = open();
  write(*s.get_or_create_collection("gone"), "a", 50, 1);
  write(*s.get_or_create_collection("kept"), "a", 50, 2);
  EXPECT_TRUE(std::filesystem::exists(files() / "c1.codes"));
  s.delete_collection("gone");
  EXPECT_FALSE(std::filesystem::exists(files() / "c1.codes"));
  EXPECT_FALSE(std::filesystem::exists(files() / "c1.floats"));
  EXPECT_TRUE(std::filesystem::exists(files() / "c2.codes"));
  // Files of a collection that is no longer there, and half-written ones, go at the next open.
  std::ofstream(files() / "c7.codes") << "stale";
  std::ofstream(files() / "c2.keys.new") << "half";
  std::ofstream(files() / "notes.txt") << "not ours";
  open();
  EXPECT_FALSE(std::filesystem::exists(files() / "c7.codes"));
  EXPECT_FALSE(std::filesystem::exists(files() / "c2.keys.new"));
  EXPECT_TRUE(std::filesystem::exists(files() / "c2.codes"));
  EXPECT_TRUE(std::filesystem::exists(files() / "notes.txt"));
}

}  // namespace
}  // namespace platform::vectors
