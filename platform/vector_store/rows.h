// The rows that every store keeps and the values they become: an entry of a collection's
// documents table as DocumentInfo, a record's texts as Record, and what a document's new version
// leaves of the records, text and original it held. Each store reads its rows through a small
// adapter that gives a column's text or integer by its number from 0 (TableRow).
//
// Thread safety: pure functions.
#pragma once

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "vector_store/vector_index.h"
#include "vector_store/vector_store.h"

namespace platform::vectors {

// One row of a result, its columns numbered from 0.
template <class Row>
concept TableRow = requires(const Row& row, int column) {
  { row.text(column) } -> std::convertible_to<std::string>;
  { row.integer(column) } -> std::convertible_to<std::int64_t>;
};

// The columns of a documents-table row in the order document_from() reads them, followed by the
// table's name: the rest of the statement (WHERE ...) is the store's own.
inline constexpr const char* DOCUMENT_COLUMNS =
    "SELECT source, format, sha256, fingerprint, chunks, characters, ingested_at, "
    "coalesce(original, '') FROM documents ";

template <TableRow Row>
DocumentInfo document_from(const Row& row) {
  DocumentInfo info;
  info.source = row.text(0);
  info.format = row.text(1);
  info.sha256 = row.text(2);
  info.fingerprint = row.text(3);
  info.chunks = static_cast<std::size_t>(row.integer(4));
  info.characters = static_cast<std::size_t>(row.integer(5));
  info.ingested_at_ms = row.integer(6);
  info.original_sha256 = row.text(7);
  return info;
}

// A record from its id, document and metadata, in columns `first` to `first + 2`.
template <TableRow Row>
Record record_from(const Row& row, int first) {
  return {row.text(first), row.text(first + 1), row.text(first + 2)};
}

// What a document's new version (Collection::replace_documents) does to the records the
// document held before it was written.
struct DocumentRecordsChange {
  std::vector<RowKey> dropped;  // the held records the version lacks, ascending; none for a part
  std::size_t chunks = 0;       // the records the document holds once written
};

// `held`: the document's records before the write, by id.
DocumentRecordsChange change_of(const DocumentRecords& document,
                                std::unordered_map<std::string, RowKey> held);

// The SHA-256 of the entry's original once the new version is written (empty: none): the
// version's own, or for a part that brings none, the one the entry holds (`held`).
std::string original_after(const DocumentRecords& document, const std::string& held);

// Whether the new version leaves the entry's text as it is: a part that brings none.
inline bool keeps_content(const DocumentRecords& document) {
  return document.append && !document.content;
}

// The originals that the new versions stop using, sorted and distinct: each held original
// (`held[i]`, of documents[i]; empty: none) that its document's new version does not keep and
// that no other version of the call takes. Whether another document still uses one is for the
// store to find out.
std::vector<std::string> originals_dropped(const std::vector<DocumentRecords>& documents,
                                           const std::vector<std::string>& held);

}  // namespace platform::vectors
