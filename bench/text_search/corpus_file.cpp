/*
 * Writes generated documents to one binary file and reads them back as batches ready for a vector
 * store. CorpusWriter puts a magic string and then length-prefixed fields, and CorpusReader takes
 * them back in the same order, so a change to add() needs the same change in next(). DocumentFeed
 * sits on a reader and adds what the file leaves out: digests, a fixed ingestion time and vectors
 * computed from each chunk's running number. The writer's close() is the step that reports write
 * errors.
 */
#include "corpus_file.h"

#include <cstring>
#include <stdexcept>

#include "split_mix.h"

namespace bench::corpus {
namespace {

constexpr char MAGIC[] = "VQFTS1\n";
// Leaves out the literal's terminating zero, so 7 bytes are written and compared.
constexpr std::size_t MAGIC_SIZE = sizeof MAGIC - 1;

// A cheap digest of a document's text as the documents table's sha256 field (the store keeps
// it as given): four rounds of FNV-1a, 64 hex digits.
std::string digest_of(const std::string& text) {
  std::string out;
  for (std::uint64_t round = 0; round < 4; ++round) {
    // The round number changes the starting value, so the four passes over the same text give four
    // different groups of 16 digits.
    std::uint64_t h = 0xcbf29ce484222325ull ^ round;
    for (unsigned char c : text) h = (h ^ c) * 0x100000001b3ull;
    char hex[17];
    std::snprintf(hex, sizeof hex, "%016llx", static_cast<unsigned long long>(h));
    out += hex;
  }
  return out;
}

}  // namespace

std::vector<float> vector_of(std::uint64_t i, std::size_t width) {
  // The seed depends on i alone, so a chunk gets the same vector in every run and every store.
  SplitMix rng{i * 2654435761ull + 17};
  std::vector<float> v(width);
  for (float& x : v) x = rng.uniform();
  return v;
}

CorpusWriter::CorpusWriter(const std::filesystem::path& file)
    : file_(std::fopen(file.c_str(), "wb")) {
  if (!file_) throw std::runtime_error("cannot write " + file.string());
  std::fwrite(MAGIC, 1, MAGIC_SIZE, file_);
}

CorpusWriter::~CorpusWriter() {
  // Reached with an open file only when close() was not called; errors are not reported here.
  if (file_) std::fclose(file_);
}

void CorpusWriter::put32(std::uint32_t value) {
  // Split by shifts, so the file does not depend on the host's byte order: 258 is written as 2, 1,
  // 0, 0.
  unsigned char bytes[4] = {
      static_cast<unsigned char>(value), static_cast<unsigned char>(value >> 8),
      static_cast<unsigned char>(value >> 16), static_cast<unsigned char>(value >> 24)};
  std::fwrite(bytes, 1, 4, file_);
}

void CorpusWriter::put(const std::string& bytes) {
  put32(static_cast<std::uint32_t>(bytes.size()));
  std::fwrite(bytes.data(), 1, bytes.size(), file_);
}

void CorpusWriter::add(const StoredDocument& document) {
  put(document.source);
  put(document.format);
  put(document.text);
  put32(static_cast<std::uint32_t>(document.chunks.size()));
  for (const auto& c : document.chunks) {
    put(c.id);
    put(c.text);
    put(c.metadata_json);
  }
}

void CorpusWriter::close() {
  // The error flag must be read before fclose ends the stream, and fclose can itself fail while
  // flushing. The pointer is cleared before the throw so that the destructor does not close the
  // file again.
  const bool failed = std::ferror(file_) != 0;
  const bool closed = std::fclose(file_) == 0;
  file_ = nullptr;
  if (failed || !closed) throw std::runtime_error("could not write the corpus file");
}

CorpusReader::CorpusReader(const std::filesystem::path& file)
    : file_(std::fopen(file.c_str(), "rb")) {
  if (!file_) throw std::runtime_error("cannot read " + file.string());
  char magic[MAGIC_SIZE];
  if (std::fread(magic, 1, MAGIC_SIZE, file_) != MAGIC_SIZE ||
      std::memcmp(magic, MAGIC, MAGIC_SIZE) != 0) {
    throw std::runtime_error(file.string() + " is not a corpus file");
  }
}

CorpusReader::~CorpusReader() {
  if (file_) std::fclose(file_);
}

bool CorpusReader::get32(std::uint32_t& value) {
  unsigned char bytes[4];
  const std::size_t got = std::fread(bytes, 1, 4, file_);
  // No byte at all is the end of the file; one to three bytes are a cut length.
  if (got == 0) return false;
  if (got != 4) throw std::runtime_error("the corpus file is truncated");
  value = std::uint32_t(bytes[0]) | std::uint32_t(bytes[1]) << 8 | std::uint32_t(bytes[2]) << 16 |
          std::uint32_t(bytes[3]) << 24;
  return true;
}

bool CorpusReader::get(std::string& bytes) {
  std::uint32_t size = 0;
  if (!get32(size)) return false;
  bytes.resize(size);
  if (std::fread(bytes.data(), 1, size, file_) != size)
    throw std::runtime_error("the corpus file is truncated");
  return true;
}

bool CorpusReader::next(StoredDocument& document) {
  // Only here, before a document's first field, may the file end; further on, a missing field
  // means truncation.
  if (!get(document.source)) return false;
  std::uint32_t chunks = 0;
  if (!get(document.format) || !get(document.text) || !get32(chunks))
    throw std::runtime_error("the corpus file is truncated");
  document.chunks.resize(chunks);
  for (auto& c : document.chunks) {
    if (!get(c.id) || !get(c.text) || !get(c.metadata_json))
      throw std::runtime_error("the corpus file is truncated");
  }
  return true;
}

DocumentFeed::DocumentFeed(const std::filesystem::path& file, std::size_t width, std::size_t limit)
    : reader_(file), width_(width), limit_(limit) {}

std::vector<platform::vectors::DocumentRecords> DocumentFeed::next_batch(std::size_t chunks,
                                                                         bool with_text) {
  std::vector<platform::vectors::DocumentRecords> batch;
  std::size_t in_batch = 0;
  StoredDocument stored;
  // The reader is asked last, so a document is taken from the file only when this batch will hold
  // it. With chunks = 100 and documents of 60, a batch has two documents and 120 chunks.
  while (fed_ < limit_ && (batch.empty() || in_batch < chunks) && reader_.next(stored)) {
    auto& d = batch.emplace_back();
    // With a limit of 100 and 90 already fed, a document of 25 chunks keeps its first 10.
    const std::size_t take = std::min(stored.chunks.size(), limit_ - fed_);
    d.info.source = stored.source;
    d.info.format = stored.format;
    d.info.sha256 = digest_of(stored.text);
    d.info.fingerprint = d.info.sha256;
    d.info.characters = stored.text.size();
    d.info.ingested_at_ms = 1700000000000;
    d.ids.reserve(take);
    d.documents.reserve(take);
    d.metadatas_json.reserve(take);
    d.vectors.reserve(take);
    for (std::size_t i = 0; i < take; ++i) {
      auto& c = stored.chunks[i];
      text_bytes_ += c.text.size();
      d.ids.push_back(std::move(c.id));
      d.documents.push_back(std::move(c.text));
      d.metadatas_json.push_back(std::move(c.metadata_json));
      // fed_ moves on only after the loop, so fed_ + i is the chunk's number across all documents.
      d.vectors.push_back(vector_of(fed_ + i, width_));
    }
    // Moved last, since the digest and the length above are taken from this text.
    if (with_text) d.content = std::move(stored.text);
    fed_ += take;
    in_batch += take;
  }
  return batch;
}

}  // namespace bench::corpus
