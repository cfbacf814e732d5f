// One collection's vectors in files beside the database, laid out slot by slot for scanning, in
// ascending key order:
//   c<id>.keys    the row key of each slot (8 bytes); a removed record keeps its slot with its
//                 key negated, until the files are compacted
//   c<id>.codes   each slot's compact record (compact_codes.h), code_stride(dim) bytes
//   c<id>.floats  each slot's float32 vector, little-endian
// Each file begins with a header of HEADER_BYTES naming the set it belongs to (a random tag
// shared by the three). The codes file's header also holds the width, the slots in use and the
// version of the collection that the files reflect, and is written last, once the data it
// describes is on disk: files left behind by a crash at any point never claim a version whose
// data they do not hold.
//
// The files are a cache of the database, keyed by that version: open() accepts them only when
// they are whole and reflect the version asked for, and the owner builds them again otherwise.
//
// Thread safety: const members may run concurrently with each other; the others need exclusive
// use of the object.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "vector_store/vector_index.h"

namespace platform::vectors {

class VectorFile {
 public:
  static constexpr std::size_t HEADER_BYTES = 4096;

  // Whether commit() waits for the data to reach the disk before the header claims it, so that
  // the files survive a crash of the machine (durable), or not (cache: files that are thrown
  // away whenever their owner starts, such as a copy of a database kept elsewhere).
  enum class Durability { durable, cache };

  // The files of collection `id` in `directory` when they are whole, of width `dim` and at
  // `version`; nullptr otherwise, with the reason in `why`.
  static std::unique_ptr<VectorFile> open(const std::filesystem::path& directory, std::int64_t id,
                                          std::uint64_t version, std::size_t dim, std::string* why,
                                          Durability durability = Durability::durable);
  // New, empty files (until commit() they are not whole), replacing those of the collection
  // once committed. Written under temporary names, renamed into place by commit().
  static std::unique_ptr<VectorFile> create(const std::filesystem::path& directory, std::int64_t id,
                                            std::size_t dim,
                                            Durability durability = Durability::durable);
  // Removes the collection's files, if any.
  static void remove(const std::filesystem::path& directory, std::int64_t id);
  // The collection id of a file name of this kind (c<id>.keys, .codes, .floats, or one of their
  // temporary names); 0 for any other name.
  static std::int64_t id_of(const std::string& file_name);

  ~VectorFile();
  VectorFile(const VectorFile&) = delete;
  VectorFile& operator=(const VectorFile&) = delete;

  std::size_t dimension() const { return dim_; }
  std::size_t stride() const { return stride_; }
  std::size_t slots() const { return keys_.size(); }  // in use, removed ones included
  std::size_t live() const { return live_; }
  std::uint64_t version() const { return version_; }
  // Per slot; negative: removed.
  std::span<const RowKey> keys() const { return keys_; }
  // Bytes this object holds in memory (the keys).
  std::size_t memory_bytes() const { return keys_.capacity() * sizeof(RowKey); }

  // Writes. They reach the files at commit(), which makes them one new version. A key above
  // every key held is appended; a key held is overwritten in place; anything else is a
  // StoreError (the files cannot take it and must be built again).
  void upsert(RowKey key, std::span<const float> vector);
  bool remove(RowKey key);
  // Puts the writes on disk, then records `version` in the header. Files made by create() are
  // renamed into place.
  void commit(std::uint64_t version);
  // True when removed slots take a quarter of the files or more.
  bool wants_compaction() const;
  // Copies the live slots into new files, which replace these, at the same version.
  void compact();

  // Reads (of committed slots). `out` holds count * stride() bytes.
  void read_records(std::size_t first, std::size_t count, std::byte* out) const;
  // Calls each(i, vector) with the float32 vector of slots[i], for every i in order.
  void read_vectors(std::span<const std::size_t> slots,
                    const std::function<void(std::size_t, const float*)>& each) const;
  // The codes file, for mapping: its records start at HEADER_BYTES.
  int codes_descriptor() const { return codes_fd_; }
  // Where the floats file is once committed, to be read with read_floats().
  std::filesystem::path floats_path() const;

 private:
  struct Names;
  VectorFile(std::filesystem::path directory, std::int64_t id, std::size_t dim);
  void flush_appends();
  void write_header(int fd, const char* magic, bool full);
  void sync_all();
  void close_all() noexcept;

  std::filesystem::path directory_;
  std::int64_t id_;
  std::size_t dim_;
  std::size_t stride_;
  std::uint64_t tag_ = 0;
  std::uint64_t version_ = 0;
  std::size_t live_ = 0;
  std::size_t committed_ = 0;  // slots on disk; those after wait in the append buffers
  bool fresh_ = false;         // made by create(), not yet renamed into place
  Durability durability_ = Durability::durable;
  bool dirty_ = false;
  int keys_fd_ = -1, codes_fd_ = -1, floats_fd_ = -1;
  std::vector<RowKey> keys_;
  std::vector<std::byte> pending_codes_;
  std::vector<float> pending_floats_;
};

// Calls each(i, vector) with the float32 vector (`dim` floats) of slots[i] from a floats file
// open as `fd`, for every i in order. The reads are announced to the kernel first, so that
// those the page cache lacks go to the disk together rather than one after another.
void read_floats(int fd, std::span<const std::size_t> slots, std::size_t dim,
                 const std::function<void(std::size_t, const float*)>& each);

}  // namespace platform::vectors
