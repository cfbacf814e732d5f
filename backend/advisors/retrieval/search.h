#pragma once
// Full-text search of cases, in the query syntax of text_search/query.h: the ranked hits of one
// or several cases (search/), and the hit report of a list of terms (search_terms/), as JSON or
// as a CSV file for a spreadsheet.
//
// A case that does not exist counts as empty; a case given twice is searched once. A query that
// does not parse is core::InvalidQuery, which the route layer answers with 422, the detail and
// the position.
//
// Thread safety: the functions keep no state between calls; any number may run at once.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/cases/case_store.h"
#include "backend/core/services.h"
#include "http/routes.h"
#include "text_search/query.h"

namespace verquill::advisors::retrieval {

// The query's tree; core::InvalidQuery when it does not parse or is empty.
platform::text_search::QueryNode parsed_query(std::string_view query);

// A chunk matched in one of the cases searched.
struct CaseHit {
  std::string case_id;
  cases::MatchedChunk match;
};

struct CasesSearch {
  std::size_t total = 0;      // chunks matched in all the cases
  std::size_t documents = 0;  // distinct (case, source) among them
  // The page asked for: by score (higher first), then by the order of the cases, then by each
  // case's stable order.
  std::vector<CaseHit> hits;
};

// Each case searched, its hits merged with the others'; core::InvalidRequest for a page of
// several cases deeper than MAX_MERGED_DEPTH.
CasesSearch search_cases(const cases::CaseStore& store,
                         const platform::text_search::QueryNode& query,
                         const std::vector<std::string>& case_ids, std::size_t limit,
                         std::size_t offset);

inline constexpr std::size_t DEFAULT_SEARCH_LIMIT = 20;
inline constexpr std::size_t MAX_SEARCH_LIMIT = 1000;
// Several cases are merged from each one's best offset + limit hits, read whole: the page may
// lie at most this deep (one case's page is read alone, at any depth).
inline constexpr std::size_t MAX_MERGED_DEPTH = 10000;
inline constexpr std::size_t MAX_TERMS = 500;
// Searches of one report that run at once.
inline constexpr std::size_t REPORT_THREADS = 8;

// One term of a hit report.
struct TermCounts {
  std::string term;
  std::optional<std::string> error;  // why it does not parse; the counts are then 0
  std::size_t documents = 0;         // distinct (case, source) it hits
  std::size_t chunks = 0;            // chunks it hits
  std::size_t unique_documents = 0;  // of its documents, those that no other term hits
};

struct TermReport {
  std::vector<TermCounts> terms;  // in the order given
  std::size_t documents_hit = 0;  // documents that some term hits
  std::size_t documents_total = 0;
};

// The terms of a list, one per line (LF or CRLF), each without the white space at its ends;
// blank lines are left out. core::OutOfRange past MAX_TERMS.
std::vector<std::string> terms_of(std::string_view lines);

// Each term parsed and searched on its own, in every case (`threads` searches at once); a term
// that does not parse is reported with its error, the others counted all the same.
TermReport report_terms(const cases::CaseStore& store, const std::vector<std::string>& case_ids,
                        const std::vector<std::string>& terms,
                        std::size_t threads = REPORT_THREADS);

platform::http::Json report_json(const TermReport& report);
// RFC 4180, CRLF line ends: the header row, one row per term, then the row of any term. A cell
// that a spreadsheet would read as a formula (it starts with =, +, - or @) starts with ' instead.
std::string report_csv(const TermReport& report);

platform::http::Handler search_case_texts(const core::Services& services);
platform::http::Handler search_terms_report(const core::Services& services);

}  // namespace verquill::advisors::retrieval
