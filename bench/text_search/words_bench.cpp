// Time to cut a chunk of about 1000 characters of generated legal text into words, with the
// reader's plain-ASCII path and with ICU alone. Prints figures and their ratio.
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <sqlite3.h>

#include <stdexcept>

#include "legal_text.h"
#include "text_search/text_index.h"
#include "text_search/words.h"

namespace {

// The generated documents cut into chunks of about `size` bytes, at spaces.
std::vector<std::string> chunks_of_documents(std::size_t count, std::size_t size) {
  std::vector<std::string> chunks;
  // Documents are taken in order from number 0, as many as it takes to reach `count`; the inner
  // loop tests `count` too, so the last document may be left partly unused.
  for (std::size_t d = 0; chunks.size() < count; ++d) {
    const std::string text = bench::legal::make_document(7, d).text;
    for (std::size_t at = 0; at < text.size() && chunks.size() < count;) {
      // The search starts `size` bytes in, so a chunk is never shorter than `size` unless the text
      // ends first. With at = 0, size = 1000 and the next space at 1003, the chunk is bytes 0 to
      // 1002 and the following one begins with that space. `size` must be above 0, or a space at
      // `at` would give an empty chunk and no progress.
      std::size_t end = text.find(' ', at + size);
      if (end == std::string::npos) end = text.size();
      chunks.push_back(text.substr(at, end - at));
      at = end;
    }
  }
  return chunks;
}

// Mean over one pass of all chunks, which must not be empty because their number is the divisor.
// `words` is reset here, so it holds this pass's count alone.
double microseconds_per_chunk(platform::text_search::WordReader& reader,
                              const std::vector<std::string>& chunks, std::size_t& words) {
  words = 0;
  const auto start = std::chrono::steady_clock::now();
  for (const auto& chunk : chunks) {
    reader.read(chunk, [&](const platform::text_search::WordSpan&) { ++words; });
  }
  const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
  return took.count() / static_cast<double>(chunks.size());
}

void exec(sqlite3* db, const char* sql) {
  if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK) {
    throw std::runtime_error(sqlite3_errmsg(db));
  }
}

// Time to index each chunk into a full-text index held in memory, within one transaction.
double index_microseconds_per_chunk(const std::vector<std::string>& chunks) {
  sqlite3* raw = nullptr;
  if (sqlite3_open(":memory:", &raw) != SQLITE_OK) throw std::runtime_error("no database");
  // Closes the database on every way out from here, including a throw from exec.
  const std::unique_ptr<sqlite3, decltype(&sqlite3_close)> db(raw, &sqlite3_close);
  platform::text_search::prepare_connection(db.get());
  exec(db.get(), "CREATE TABLE chunks (id INTEGER PRIMARY KEY, document TEXT, source TEXT)");
  const platform::text_search::IndexTable table{"chunks_index", "chunks", "id"};
  platform::text_search::create_index(db.get(), table);
  // One explicit transaction keeps SQLite from committing after each statement. BEGIN and COMMIT
  // both fall outside the timed span.
  exec(db.get(), "BEGIN");
  const auto start = std::chrono::steady_clock::now();
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // Row ids start at 1, so chunk 0 becomes row 1. This function puts no rows in `chunks` itself:
    // the text goes straight to index_row.
    platform::text_search::index_row(db.get(), table, static_cast<std::int64_t>(i) + 1, chunks[i],
                                     "case/document.pdf");
  }
  const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
  exec(db.get(), "COMMIT");
  return took.count() / static_cast<double>(chunks.size());
}

}  // namespace

int main() {
  const auto chunks = chunks_of_documents(20000, 1000);
  std::size_t ascii_chunks = 0;
  for (const auto& chunk : chunks) {
    bool ascii = true;
    // Without the cast, a byte such as 0xC3 would be negative where char is signed, and would pass
    // as ASCII.
    for (const char c : chunk) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
    ascii_chunks += ascii ? 1 : 0;
  }
  std::printf("%zu chunks of about 1000 bytes, %zu of them plain ASCII\n", chunks.size(),
              ascii_chunks);
  platform::text_search::WordReader fast;
  platform::text_search::WordReader icu(false);
  // Both must give the same words, spans and all.
  std::size_t differing = 0;
  for (const auto& chunk : chunks) {
    std::vector<std::string> seen[2];
    for (int k = 0; k < 2; ++k) {
      (k == 0 ? fast : icu).read(chunk, [&](const platform::text_search::WordSpan& w) {
        // Copies the word and its four offsets into one string, so that a differing offset counts
        // as much as a differing word. The spaces keep 1 and 23 apart from 12 and 3.
        seen[k].push_back(std::string(w.folded) + ' ' + std::to_string(w.start) + ' ' +
                          std::to_string(w.end) + ' ' + std::to_string(w.byte_start) + ' ' +
                          std::to_string(w.byte_end));
      });
    }
    // Comparing whole lists also catches a missing or extra word; a chunk counts once however many
    // of its words differ.
    differing += seen[0] == seen[1] ? 0 : 1;
  }
  std::printf("chunks whose words differ between the two: %zu\n", differing);
  // Each round prints its own figures, unaveraged, so the spread shows. The ratio is ICU time over
  // ASCII-path time: 30 us against 10 us prints 3.0x.
  for (int round = 0; round < 3; ++round) {
    std::size_t icu_words = 0;
    std::size_t fast_words = 0;
    const double icu_us = microseconds_per_chunk(icu, chunks, icu_words);
    const double fast_us = microseconds_per_chunk(fast, chunks, fast_words);
    std::printf(
        "ICU alone %.1f us/chunk (%zu words), ASCII path %.1f us/chunk (%zu words): %.1fx\n",
        icu_us, icu_words, fast_us, fast_words, icu_us / fast_us);
  }
  for (int round = 0; round < 3; ++round) {
    std::size_t words = 0;
    const auto start = std::chrono::steady_clock::now();
    for (const auto& chunk : chunks) words += platform::text_search::words_of(chunk).size();
    const std::chrono::duration<double, std::micro> took = std::chrono::steady_clock::now() - start;
    std::printf("words_of %.1f us/chunk (%zu words)\n",
                took.count() / static_cast<double>(chunks.size()), words);
  }
  // Every round builds a new in-memory database, so no round indexes into a table already filled.
  for (int round = 0; round < 3; ++round) {
    std::printf("index_row %.1f us/chunk\n", index_microseconds_per_chunk(chunks));
  }
  return 0;
}
