/*
 * Stores a collection's rows in three parallel files of keys, compact codes and float vectors,
 * where a row has the same slot number in each. Keys ascend by magnitude and a negative one marks
 * a removed row, so slots stay put until compaction. New rows gather in memory and are appended in
 * batches, while changes to rows already in the files are written in place. A commit makes the
 * state count by writing the codes header with its slot count and version. Opening checks the
 * three files against each other and refuses a set that does not agree.
 */
#include "vector_store/vector_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <random>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vector_store/compact_codes.h"
#include "vector_store/vector_store.h"

namespace platform::vectors {
namespace {

constexpr char CODES_MAGIC[8] = {'V', 'Q', 'C', 'O', 'D', 'E', 'S', '1'};
constexpr char KEYS_MAGIC[8] = {'V', 'Q', 'K', 'E', 'Y', 'S', '0', '1'};
constexpr char FLOATS_MAGIC[8] = {'V', 'Q', 'F', 'L', 'O', 'A', 'T', '1'};
// Appended records are written out once their buffers pass this size.
constexpr std::size_t APPEND_BUFFER_BYTES = std::size_t{32} << 20;
// Slots copied per read when compacting.
constexpr std::size_t COPY_BLOCK_SLOTS = 1024;

// Eight fields of 8 bytes with no padding between them, so the checksum covers defined bytes only.
// The stride, slots, live and version fields are filled in for the codes file alone and stay 0 in
// the other two.
struct Header {
  char magic[8];
  std::uint64_t tag;
  std::uint64_t dim;
  std::uint64_t stride;
  std::uint64_t slots;
  std::uint64_t live;
  std::uint64_t version;
  std::uint64_t check;  // over everything before it
};

std::uint64_t checksum(const Header& h) {
  std::uint64_t hash = 1469598103934665603ull;  // FNV-1a
  const auto* bytes = reinterpret_cast<const unsigned char*>(&h);
  // Covers the first 56 bytes, so a header that was written only in part does not match its own
  // check.
  for (std::size_t i = 0; i < offsetof(Header, check); ++i) {
    hash = (hash ^ bytes[i]) * 1099511628211ull;
  }
  return hash;
}

[[noreturn]] void fail(const std::string& what, int error) {
  throw StoreError("vector files: " + what + ": " + std::system_category().message(error));
}

// One pwrite may take fewer bytes than asked: if 60 of 100 are written, the next round writes 40
// at an offset 60 higher. The offset is explicit, so the descriptor's file position plays no part.
void write_all(int fd, const void* data, std::size_t bytes, std::uint64_t offset,
               const char* what) {
  const auto* p = static_cast<const char*>(data);
  while (bytes > 0) {
    const ssize_t n = ::pwrite(fd, p, bytes, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(std::string("writing ") + what, errno);
    }
    p += n;
    bytes -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
}

// False when the file ends first.
bool read_all(int fd, void* data, std::size_t bytes, std::uint64_t offset, const char* what) {
  auto* p = static_cast<char*>(data);
  while (bytes > 0) {
    const ssize_t n = ::pread(fd, p, bytes, static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      fail(std::string("reading ") + what, errno);
    }
    // Zero bytes means the end of the file, which the caller judges: open() refuses the set, the
    // later readers throw.
    if (n == 0) return false;
    p += n;
    bytes -= static_cast<std::size_t>(n);
    offset += static_cast<std::uint64_t>(n);
  }
  return true;
}

// Ties the three files of one set together: create() draws one tag and writes it into each header.
std::uint64_t random_tag() {
  std::random_device device;
  return (std::uint64_t{device()} << 32) ^ device();
}

std::uint64_t file_size(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) fail("stat", errno);
  return static_cast<std::uint64_t>(st.st_size);
}

// The row number whether or not the row is removed. Order checks and searches use it, so a removed
// key still holds its place.
RowKey magnitude(RowKey key) {
  return key < 0 ? -key : key;
}

}  // namespace

// For id 7 the names are c7.keys, c7.codes and c7.floats, with .new added while a set is being
// built.
struct VectorFile::Names {
  std::filesystem::path keys, codes, floats;

  Names(const std::filesystem::path& directory, std::int64_t id, bool temporary) {
    // Appended step by step: GCC 12 warns (-Wrestrict, a false positive) on "c" + text.
    std::string stem = "c";
    stem += std::to_string(id);
    auto name = [&](const char* kind) {
      std::string file = stem;
      file += kind;
      if (temporary) file += ".new";
      return directory / file;
    };
    keys = name(".keys");
    codes = name(".codes");
    floats = name(".floats");
  }
};

// Touches no file; open() and create() fill in the descriptors.
VectorFile::VectorFile(std::filesystem::path directory, std::int64_t id, std::size_t dim)
    : directory_(std::move(directory)), id_(id), dim_(dim), stride_(code_stride(dim)) {}

VectorFile::~VectorFile() {
  close_all();
}

// Resets each descriptor to -1, so a second call closes nothing.
void VectorFile::close_all() noexcept {
  for (int* fd : {&keys_fd_, &codes_fd_, &floats_fd_}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

// The reverse of Names: c42.codes.new gives 42, and a name of another form gives 0.
std::int64_t VectorFile::id_of(const std::string& name) {
  if (name.size() < 2 || name[0] != 'c') return 0;
  std::size_t end = 1;
  while (end < name.size() && name[end] >= '0' && name[end] <= '9') ++end;
  // At least one digit and at most 18, so the conversion below cannot overflow a 64-bit integer.
  if (end == 1 || end > 19) return 0;
  std::string rest = name.substr(end);
  if (rest.ends_with(".new")) rest.resize(rest.size() - 4);
  if (rest != ".keys" && rest != ".codes" && rest != ".floats") return 0;
  return std::stoll(name.substr(1, end - 1));
}

// Returns null, with the reason in why when given, for a set that is absent or does not match what
// was asked, so the caller can build a new one. System errors throw instead. Either way the
// descriptors opened so far are closed with the object.
std::unique_ptr<VectorFile> VectorFile::open(const std::filesystem::path& directory,
                                             std::int64_t id, std::uint64_t version,
                                             std::size_t dim, std::string* why,
                                             Durability durability) {
  auto refuse = [&](const std::string& reason) -> std::unique_ptr<VectorFile> {
    if (why) *why = reason;
    return nullptr;
  };
  if (dim == 0) return refuse("no width");
  const Names names(directory, id, false);
  std::unique_ptr<VectorFile> file(new VectorFile(directory, id, dim));
  file->durability_ = durability;
  struct Target {
    const std::filesystem::path* path;
    int* fd;
  };
  for (const Target& t :
       {Target{&names.keys, &file->keys_fd_}, Target{&names.codes, &file->codes_fd_},
        Target{&names.floats, &file->floats_fd_}}) {
    *t.fd = ::open(t.path->c_str(), O_RDWR | O_CLOEXEC);
    if (*t.fd < 0) {
      if (errno == ENOENT) return refuse("absent");
      fail("opening " + t.path->filename().string(), errno);
    }
  }
  Header codes{}, keys{}, floats{};
  if (!read_all(file->codes_fd_, &codes, sizeof codes, 0, "codes") ||
      !read_all(file->keys_fd_, &keys, sizeof keys, 0, "keys") ||
      !read_all(file->floats_fd_, &floats, sizeof floats, 0, "floats")) {
    return refuse("truncated header");
  }
  // A codes file that was never committed fails here, because create() leaves its magic blank.
  if (std::memcmp(codes.magic, CODES_MAGIC, 8) != 0 || codes.check != checksum(codes) ||
      std::memcmp(keys.magic, KEYS_MAGIC, 8) != 0 || keys.check != checksum(keys) ||
      std::memcmp(floats.magic, FLOATS_MAGIC, 8) != 0 || floats.check != checksum(floats)) {
    return refuse("not whole");
  }
  // Differing tags are what a stop between the renames in commit() leaves behind.
  if (keys.tag != codes.tag || floats.tag != codes.tag) return refuse("files of different sets");
  // The stride is compared for the codes file only, the others do not record it.
  if (codes.dim != dim || codes.stride != file->stride_ || keys.dim != dim || floats.dim != dim) {
    return refuse("width " + std::to_string(codes.dim) + " instead of " + std::to_string(dim));
  }
  // Only the exact version will do; a newer one is refused just as an older one is.
  if (codes.version != version) {
    return refuse("version " + std::to_string(codes.version) + " instead of " +
                  std::to_string(version));
  }
  const std::uint64_t slots = codes.slots;
  // The files may be longer than the header claims, since appends can reach them before a commit;
  // the surplus is ignored. At width 1536 a slot takes 6144 bytes of floats, so 10 slots need
  // 61440 bytes after the header.
  if (codes.live > slots || file_size(file->keys_fd_) < HEADER_BYTES + slots * sizeof(RowKey) ||
      file_size(file->codes_fd_) < HEADER_BYTES + slots * file->stride_ ||
      file_size(file->floats_fd_) < HEADER_BYTES + slots * dim * sizeof(float)) {
    return refuse("truncated");
  }
  file->keys_.resize(slots);
  if (!read_all(file->keys_fd_, file->keys_.data(), slots * sizeof(RowKey), HEADER_BYTES, "keys")) {
    return refuse("truncated");
  }
  std::size_t live = 0;
  RowKey previous = 0;
  for (const RowKey key : file->keys_) {
    // Magnitudes must rise strictly, as the binary searches rely on it: 3, -5, 9 passes with two
    // live rows, while 3, 5, -5 is refused.
    if (key == 0 || magnitude(key) <= previous) return refuse("keys out of order");
    previous = magnitude(key);
    live += key > 0;
  }
  // A removal is written into the keys file at once but counted in the header only at commit, so
  // one cut off in between shows up here.
  if (live != codes.live) return refuse("live count differs");
  file->tag_ = codes.tag;
  file->version_ = version;
  file->live_ = live;
  file->committed_ = slots;
  return file;
}

// Builds an empty set under the temporary names, truncating leftovers there. A set already in
// place stays untouched until the first commit() renames over it.
std::unique_ptr<VectorFile> VectorFile::create(const std::filesystem::path& directory,
                                               std::int64_t id, std::size_t dim,
                                               Durability durability) {
  if (dim == 0) throw std::invalid_argument("vector files: width must be positive");
  // A failure here is not reported, because opening the files below then fails with its own error.
  std::error_code ignored;
  std::filesystem::create_directories(directory, ignored);
  const Names names(directory, id, true);
  std::unique_ptr<VectorFile> file(new VectorFile(directory, id, dim));
  file->durability_ = durability;
  for (auto [path, fd] :
       {std::pair{&names.keys, &file->keys_fd_}, std::pair{&names.codes, &file->codes_fd_},
        std::pair{&names.floats, &file->floats_fd_}}) {
    *fd = ::open(path->c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (*fd < 0) fail("creating " + path->filename().string(), errno);
  }
  file->tag_ = random_tag();
  file->fresh_ = true;
  // Set from the start, so that a set without rows is still synced at its first commit.
  file->dirty_ = true;
  file->write_header(file->keys_fd_, KEYS_MAGIC, true);
  file->write_header(file->floats_fd_, FLOATS_MAGIC, true);
  file->write_header(file->codes_fd_, CODES_MAGIC, false);  // whole only once committed
  return file;
}

void VectorFile::remove(const std::filesystem::path& directory, std::int64_t id) {
  for (bool temporary : {false, true}) {
    const Names names(directory, id, temporary);
    // The codes file goes first: if removal stops partway, open() finds the set incomplete.
    for (const auto* path : {&names.codes, &names.keys, &names.floats}) {
      std::error_code ignored;
      std::filesystem::remove(*path, ignored);
    }
  }
}

// With full false the magic stays zero and open() refuses the file. The tag, counts and version
// come from the members, so these must be set before the call.
void VectorFile::write_header(int fd, const char* magic, bool full) {
  Header h{};
  if (full) std::memcpy(h.magic, magic, 8);
  h.tag = tag_;
  h.dim = dim_;
  if (fd == codes_fd_) {
    h.stride = stride_;
    h.slots = committed_;
    h.live = live_;
    h.version = version_;
  }
  h.check = checksum(h);
  // The first write fills the whole header page, so that slot 0 starts at HEADER_BYTES.
  std::vector<std::byte> page(HEADER_BYTES);
  std::memcpy(page.data(), &h, sizeof h);
  // Only the header's own bytes once the file has data: the rest of the page is never read.
  write_all(fd, page.data(), fd == codes_fd_ && !fresh_ ? sizeof h : HEADER_BYTES, 0, "header");
}

// Takes one of three ways. With keys 3, -5, 9 of which two slots are committed, key 12 is
// appended, key 9 is rewritten in the pending buffers and key 3 is rewritten in the files. Key 4
// has no slot and key 5 is removed, so both throw: a row can enter only past the highest key ever
// held.
void VectorFile::upsert(RowKey key, std::span<const float> vector) {
  if (vector.size() != dim_) {
    throw std::invalid_argument("vector files: width " + std::to_string(vector.size()) +
                                " instead of " + std::to_string(dim_));
  }
  if (key <= 0) throw StoreError("vector files: row key " + std::to_string(key));
  dirty_ = true;
  if (keys_.empty() || key > magnitude(keys_.back())) {
    keys_.push_back(key);
    const std::size_t at = pending_codes_.size();
    pending_codes_.resize(at + stride_);
    encode_compact(vector, pending_codes_.data() + at);
    pending_floats_.insert(pending_floats_.end(), vector.begin(), vector.end());
    ++live_;
    // Bounds the memory held by pending rows. At width 1536 the floats alone reach 32 MiB with the
    // 5462nd row.
    if (pending_codes_.size() + pending_floats_.size() * sizeof(float) >= APPEND_BUFFER_BYTES) {
      flush_appends();
    }
    return;
  }
  const auto it = std::lower_bound(keys_.begin(), keys_.end(), key,
                                   [](RowKey a, RowKey b) { return magnitude(a) < b; });
  if (it == keys_.end() || *it != key) {
    throw StoreError("vector files: row " + std::to_string(key) + " cannot be placed");
  }
  const auto slot = static_cast<std::size_t>(it - keys_.begin());
  // Not in the files yet, so the buffers are changed; they begin at slot committed_, hence the
  // subtraction.
  if (slot >= committed_) {
    const std::size_t at = slot - committed_;
    encode_compact(vector, pending_codes_.data() + at * stride_);
    std::copy(vector.begin(), vector.end(), pending_floats_.begin() + at * dim_);
    return;
  }
  std::vector<std::byte> record(stride_);
  encode_compact(vector, record.data());
  // Goes straight to the files, ahead of the header that will carry the new version.
  write_all(codes_fd_, record.data(), stride_, HEADER_BYTES + slot * stride_, "codes");
  write_all(floats_fd_, vector.data(), dim_ * sizeof(float),
            HEADER_BYTES + slot * dim_ * sizeof(float), "floats");
}

bool VectorFile::remove(RowKey key) {
  const auto it = std::lower_bound(keys_.begin(), keys_.end(), key,
                                   [](RowKey a, RowKey b) { return magnitude(a) < b; });
  // A key already removed is stored negated and does not match, so live_ drops once per row. The
  // test for key <= 0 matters when the first stored key is -5: asked to remove -5, the search
  // would land on it and turn it back into 5.
  if (it == keys_.end() || *it != key || key <= 0) return false;
  dirty_ = true;
  *it = -key;
  --live_;
  const auto slot = static_cast<std::size_t>(it - keys_.begin());
  // A pending row needs no write here, since the next flush writes its negated key. The codes and
  // floats of a removed row keep their slot either way.
  if (slot < committed_) {
    write_all(keys_fd_, &*it, sizeof(RowKey), HEADER_BYTES + slot * sizeof(RowKey), "keys");
  }
  return true;
}

void VectorFile::flush_appends() {
  // Keys are all held in memory while the buffers hold only the rows from committed_ on, so keys
  // are written from an offset and the buffers from their start.
  const std::size_t first = committed_, count = keys_.size() - committed_;
  if (count == 0) return;
  write_all(keys_fd_, keys_.data() + first, count * sizeof(RowKey),
            HEADER_BYTES + first * sizeof(RowKey), "keys");
  write_all(codes_fd_, pending_codes_.data(), pending_codes_.size(), HEADER_BYTES + first * stride_,
            "codes");
  write_all(floats_fd_, pending_floats_.data(), pending_floats_.size() * sizeof(float),
            HEADER_BYTES + first * dim_ * sizeof(float), "floats");
  // Raised only after the three writes succeed. If one throws, the buffers are still full and a
  // later flush writes the same slots again. The header on disk keeps its old count until
  // commit().
  committed_ = keys_.size();
  pending_codes_.clear();
  pending_floats_.clear();
  if (pending_codes_.capacity() > APPEND_BUFFER_BYTES) {
    pending_codes_.shrink_to_fit();
    pending_floats_.shrink_to_fit();
  }
}

void VectorFile::sync_all() {
  for (int fd : {keys_fd_, codes_fd_, floats_fd_}) {
    if (::fdatasync(fd) != 0) fail("syncing", errno);
  }
}

// Does nothing when the content and the version are both unchanged. When only the version moves,
// the header is rewritten without syncing the data again.
void VectorFile::commit(std::uint64_t version) {
  if (!dirty_ && version == version_) return;
  flush_appends();
  // The data first, durably; only then the header that claims it.
  const bool durable = durability_ == Durability::durable;
  if (dirty_ && durable) sync_all();
  version_ = version;
  write_header(codes_fd_, CODES_MAGIC, true);
  dirty_ = false;
  // The header of a set already in place is not synced here. If a power cut loses it, the old
  // version number remains and open() refuses the set when asked for the new one.
  if (!fresh_) return;
  // Syncs the header before the file gets its final name, so the name does not appear ahead of the
  // content.
  if (durable && ::fdatasync(codes_fd_) != 0) fail("syncing", errno);
  // The codes file last: until it is in place, the set in place is the old one, or a mix that
  // open() refuses by its tags.
  const Names temporary(directory_, id_, true), final(directory_, id_, false);
  for (auto [from, to] :
       {std::pair{&temporary.keys, &final.keys}, std::pair{&temporary.floats, &final.floats},
        std::pair{&temporary.codes, &final.codes}}) {
    // Each rename replaces the old file in one step, and the open descriptors go on referring to
    // the renamed files.
    if (::rename(from->c_str(), to->c_str()) != 0)
      fail("renaming " + to->filename().string(), errno);
  }
  fresh_ = false;
}

bool VectorFile::wants_compaction() const {
  const std::size_t removed = keys_.size() - live_;
  // Needs at least 1024 removed rows that make up a quarter of the slots: 1024 of 4096 qualifies,
  // 1024 of 5000 does not, and neither does 1000 of 1000.
  return removed >= 1024 && removed * 4 >= keys_.size();
}

// Copies the live rows into a new set and takes over its files. Slot numbers change: keys 3, -5, 9
// become 3, 9, so key 9 moves from slot 2 to slot 1 and slots noted earlier no longer hold.
void VectorFile::compact() {
  // The copy below reads codes and floats from the files, so pending rows have to be there first.
  flush_appends();
  auto fresh = create(directory_, id_, dim_, durability_);
  std::vector<std::byte> records(COPY_BLOCK_SLOTS * stride_);
  std::vector<float> floats(COPY_BLOCK_SLOTS * dim_);
  for (std::size_t first = 0; first < committed_; first += COPY_BLOCK_SLOTS) {
    const std::size_t count = std::min(COPY_BLOCK_SLOTS, committed_ - first);
    read_records(first, count, records.data());
    if (!read_all(floats_fd_, floats.data(), count * dim_ * sizeof(float),
                  HEADER_BYTES + first * dim_ * sizeof(float), "floats")) {
      throw StoreError("vector files: floats file ends early");
    }
    for (std::size_t i = 0; i < count; ++i) {
      const RowKey key = keys_[first + i];
      // Leaves removed rows out. The rest keep their order, so the new keys still ascend, and
      // their codes are copied as they are without encoding again.
      if (key < 0) continue;
      fresh->keys_.push_back(key);
      fresh->pending_codes_.insert(fresh->pending_codes_.end(), records.begin() + i * stride_,
                                   records.begin() + (i + 1) * stride_);
      fresh->pending_floats_.insert(fresh->pending_floats_.end(), floats.begin() + i * dim_,
                                    floats.begin() + (i + 1) * dim_);
      ++fresh->live_;
    }
    if (fresh->pending_codes_.size() >= APPEND_BUFFER_BYTES) fresh->flush_appends();
  }
  // Renames the copy over the old files under the version already held. The old descriptors can
  // still read the replaced files until they are closed.
  fresh->commit(version_);
  close_all();
  // After close_all() these are -1, so the swap leaves the temporary object nothing to close.
  std::swap(keys_fd_, fresh->keys_fd_);
  std::swap(codes_fd_, fresh->codes_fd_);
  std::swap(floats_fd_, fresh->floats_fd_);
  keys_ = std::move(fresh->keys_);
  tag_ = fresh->tag_;
  live_ = fresh->live_;
  committed_ = fresh->committed_;
}

// Reads the file only, so the range must lie below committed_; rows still pending are not found
// here.
void VectorFile::read_records(std::size_t first, std::size_t count, std::byte* out) const {
  if (!read_all(codes_fd_, out, count * stride_, HEADER_BYTES + first * stride_, "codes")) {
    throw StoreError("vector files: codes file ends early");
  }
}

void VectorFile::read_vectors(std::span<const std::size_t> slots,
                              const std::function<void(std::size_t, const float*)>& each) const {
  read_floats(floats_fd_, slots, dim_, each);
}

// The final name, under which a newly created set appears only after its first commit.
std::filesystem::path VectorFile::floats_path() const {
  return Names(directory_, id_, false).floats;
}

// The callback gets the position in slots, not the slot number: for slots 7 and 2 it is called
// with 0 for slot 7, then with 1 for slot 2. One buffer serves each call in turn, so the pointer
// must not be kept after the callback returns.
void read_floats(int fd, std::span<const std::size_t> slots, std::size_t dim,
                 const std::function<void(std::size_t, const float*)>& each) {
  const std::size_t bytes = dim * sizeof(float);
  auto offset = [&](std::size_t slot) { return VectorFile::HEADER_BYTES + slot * bytes; };
  // Announcing the ranges first lets the kernel start reading them together, while the loop below
  // waits for one at a time. A single slot would gain nothing.
  if (slots.size() > 1) {
    for (const std::size_t slot : slots) {
      ::posix_fadvise(fd, static_cast<off_t>(offset(slot)), static_cast<off_t>(bytes),
                      POSIX_FADV_WILLNEED);  // advice only
    }
  }
  std::vector<float> vector(dim);
  for (std::size_t i = 0; i < slots.size(); ++i) {
    if (!read_all(fd, vector.data(), bytes, offset(slots[i]), "floats")) {
      throw StoreError("vector files: floats file ends early");
    }
    each(i, vector.data());
  }
}

}  // namespace platform::vectors
