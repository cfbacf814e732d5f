#pragma once
// A generated case kept in one file, so that every store of the full-text search benchmark (and
// a build of an older store, which lacks the generator) writes the very same documents: each
// document's source, format, whole text, and its chunks (id, text, metadata JSON) as the service
// stores them. Vectors are not kept: chunk i of the file gets vector_of(i), a few floats that
// leave the texts to dominate every write.
//
// Layout: "VQFTS1\n", then per document: source, format, text (each a 32-bit little-endian
// length and the bytes), a 32-bit chunk count, then per chunk its id, text and metadata. The file
// ends after the last document.
//
// Thread safety: a writer or reader is used by one thread at a time.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "vector_store/vector_store.h"

namespace bench::corpus {

struct StoredChunk {
  std::string id;
  std::string text;
  std::string metadata_json;
};

struct StoredDocument {
  std::string source;
  std::string format;
  std::string text;
  std::vector<StoredChunk> chunks;
};

// The vector of chunk `i` of a corpus: `width` floats from a fixed generator.
std::vector<float> vector_of(std::uint64_t i, std::size_t width);

class CorpusWriter {
 public:
  explicit CorpusWriter(const std::filesystem::path& file);  // truncates; std::runtime_error
  ~CorpusWriter();
  CorpusWriter(const CorpusWriter&) = delete;
  CorpusWriter& operator=(const CorpusWriter&) = delete;

  void add(const StoredDocument& document);
  void close();  // flushes; std::runtime_error when the file could not be written

 private:
  void put(const std::string& bytes);
  void put32(std::uint32_t value);
  std::FILE* file_ = nullptr;
};

class CorpusReader {
 public:
  explicit CorpusReader(const std::filesystem::path& file);  // std::runtime_error
  ~CorpusReader();
  CorpusReader(const CorpusReader&) = delete;
  CorpusReader& operator=(const CorpusReader&) = delete;

  // The next document, or false at the end of the file; std::runtime_error for a damaged file.
  bool next(StoredDocument& document);

 private:
  bool get(std::string& bytes);
  bool get32(std::uint32_t& value);
  std::FILE* file_ = nullptr;
};

// The documents of a stored corpus as replace_documents takes them, in the file's order, with
// chunks counted across documents (for their vectors) and the corpus cut at `limit` chunks (the
// last document keeps its first chunks only).
class DocumentFeed {
 public:
  DocumentFeed(const std::filesystem::path& file, std::size_t width, std::size_t limit);

  // The next batch: whole documents until they hold at least `chunks` chunks (one document at
  // least), or empty at the end. `with_text`: each carries its whole text as its content, as the
  // service writes them.
  std::vector<platform::vectors::DocumentRecords> next_batch(std::size_t chunks, bool with_text);

  std::size_t chunks_fed() const { return fed_; }
  std::size_t text_bytes_fed() const { return text_bytes_; }  // of the chunks' texts

 private:
  CorpusReader reader_;
  std::size_t width_;
  std::size_t limit_;
  std::size_t fed_ = 0;
  std::size_t text_bytes_ = 0;
};

}  // namespace bench::corpus
