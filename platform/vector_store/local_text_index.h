// A collection's full-text index kept by one process for a store whose database is elsewhere
// (postgres_store.h): a local SQLite database holding a mirror of the collection's records
// (key, id, text, metadata, source) and the index of text_search/text_index.h over it, with the
// version of the collection that they hold. Searches answer from it; the store brings it to the
// database's version by changes (Changes) or builds it whole again (Build).
//
// The database is a file of the store's local directory, named by the collection and by a
// generation: a build writes a new generation beside the one in use and switches to it when it
// is whole, so searches never wait for it. A file that is gone, replaced, unreadable or not of
// this format is damaged (LocalIndexError::damaged): its generation is forgotten and its files
// removed, to be built again. Nothing here is synced: the files die with the process.
//
// Each connection's page cache is bounded (a store may hold many collections); searches open
// connections on demand and keep a few for reuse.
//
// Thread safety: search() may be called from any number of threads at once, also while a
// writer works; the writing functions (version, changes, build, release_writer, discard) by one
// thread at a time, which the owner ensures.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text_search/query.h"
#include "vector_store/vector_index.h"
#include "vector_store/vector_store.h"

namespace platform::vectors {

// A failure of the local database. `damaged`: its file cannot be used any more (gone, replaced,
// corrupt, of another format); anything else (a full disk, say) leaves it as it was. A search
// names the generation it read (see discard).
class LocalIndexError : public StoreError {
 public:
  LocalIndexError(const std::string& message, bool damaged, std::uint64_t generation = 0)
      : StoreError(message), damaged_(damaged), generation_(generation) {}
  bool damaged() const { return damaged_; }
  std::uint64_t generation() const { return generation_; }

 private:
  bool damaged_;
  std::uint64_t generation_;
};

// One record as the mirror keeps it; `source` empty for a record of no document.
struct MirrorRow {
  RowKey key = 0;
  std::string_view id;
  std::string_view document;
  std::string_view metadata;
  std::string_view source;
};

class LocalTextIndex {
 public:
  // The index of collection `collection` in `directory` (which must exist). No file is made
  // until a build or the first Changes of a new collection.
  LocalTextIndex(std::filesystem::path directory, std::int64_t collection);
  ~LocalTextIndex();
  LocalTextIndex(const LocalTextIndex&) = delete;
  LocalTextIndex& operator=(const LocalTextIndex&) = delete;

  struct Answer {
    std::uint64_t version = 0;  // of the collection, that the index held
    TextSearch result;
  };
  // The search, answered by the index when it holds version `at_least` or a later one; nullopt
  // when it is behind or has no file. LocalIndexError (damaged when the file is).
  std::optional<Answer> search(std::uint64_t at_least, const text_search::QueryNode& query,
                               std::size_t limit, std::size_t offset,
                               double skip_common_above) const;

  // The version the index holds; nullopt when it has none (no file yet, or a damaged one, which
  // is then forgotten).
  std::optional<std::uint64_t> version();

  // Changes brought to the index in one local transaction, from the version it holds to the
  // one given to commit(); nothing of them is seen before, and all is undone when the object
  // goes without commit(). LocalIndexError.
  class Changes {
   public:
    ~Changes();
    Changes(const Changes&) = delete;
    Changes& operator=(const Changes&) = delete;
    // Removes the record with that key; false when the index does not hold it.
    bool remove(RowKey key);
    // Writes a record, replacing the one with its key. `source` nullopt: the one it has, or
    // none for a new record.
    void put(RowKey key, std::string_view id, std::string_view document, std::string_view metadata,
             std::optional<std::string_view> source);
    void commit(std::uint64_t version);

   private:
    friend class LocalTextIndex;
    struct Session;
    explicit Changes(std::unique_ptr<Session> session);
    std::unique_ptr<Session> session_;
  };
  // Changes to the index that holds `from` (version() must have said so), or, with `from` 0 and
  // no file, to a new empty index (a collection's first write).
  Changes changes(std::uint64_t from);

  // A new index written whole beside the one in use, which it replaces at commit(); removed
  // when the object goes without commit(). LocalIndexError.
  class Build {
   public:
    ~Build();
    Build(const Build&) = delete;
    Build& operator=(const Build&) = delete;
    void add(const MirrorRow& row);  // in any order; keys distinct
    std::size_t added() const { return added_; }
    void commit(std::uint64_t version);

   private:
    friend class LocalTextIndex;
    struct Session;
    explicit Build(std::unique_ptr<Session> session);
    std::unique_ptr<Session> session_;
    std::size_t added_ = 0;
  };
  Build build();

  // Frees the page cache of the connection that the writing functions keep from one call to the
  // next: for the owner to call when it is done writing, so that an index written now and then
  // holds next to no memory for it meanwhile.
  void release_writer();

  // Forgets the index and removes its files (searches under way finish on what they read); with
  // a generation, only while that one is in use (one that a failed search read).
  void discard();
  void discard(std::uint64_t generation);

  // The files of the generation in use, for tests and logs (empty when none).
  std::filesystem::path file() const;

 private:
  struct Db;
  struct Lease;

  std::optional<Answer> search(std::uint64_t& generation, std::uint64_t at_least,
                               const text_search::QueryNode& query, std::size_t limit,
                               std::size_t offset, double skip_common_above) const;
  std::filesystem::path path_of(std::uint64_t generation) const;
  void remove_files(std::uint64_t generation) const;
  std::unique_ptr<Db> open_generation(std::uint64_t generation, bool create) const;
  std::unique_ptr<Db> acquire(std::uint64_t& generation) const;
  void give_back(std::unique_ptr<Db> db, std::uint64_t generation) const noexcept;
  void switch_to(std::uint64_t generation);
  Db& writer();  // a connection to the generation in use, for the writing functions

  const std::filesystem::path directory_;
  const std::int64_t collection_;
  mutable std::mutex mutex_;      // guards what follows; held only to read or change them
  std::uint64_t generation_ = 0;  // in use; 0: none
  std::uint64_t next_generation_ = 1;
  std::uint64_t inode_ = 0;  // of the generation in use: a file replaced under it is damaged
  mutable std::vector<std::unique_ptr<Db>> idle_;  // connections to the generation in use
  // Used by the writing functions only.
  std::unique_ptr<Db> writer_;
  std::uint64_t writer_generation_ = 0;
};

}  // namespace platform::vectors
