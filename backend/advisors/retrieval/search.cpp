/*
 * Answers full-text searches over one or several cases, and reports how many documents and chunks
 * each term of a list hits. Both handlers read their arguments, parse the query text into a tree,
 * run it against the case store and turn the result into a reply. A search over several cases
 * merges each case's best hits into one ranking and cuts the page from it. The report instead runs
 * one search per term and case on a few threads, then adds up the counts on the calling thread
 * once they have all stopped. Parser errors become core::InvalidQuery, which fails a search but
 * only marks one row of a report.
 */
#include "backend/advisors/retrieval/search.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <exception>
#include <functional>
#include <thread>
#include <unordered_map>
#include <utility>

#include "backend/core/errors.h"
#include "backend/logging.h"
#include "text_splitter/utf8.h"

namespace verquill::advisors::retrieval {

using platform::http::Arguments;
using platform::http::Json;
using platform::http::Reply;
namespace ts = platform::text_search;

namespace {

// The cases in the order given, each once.
std::vector<std::string> distinct(const std::vector<std::string>& case_ids) {
  // Keeps the first occurrence, since the order of the cases decides ties in the merged ranking:
  // b, a, b gives b, a.
  std::vector<std::string> out;
  for (const auto& id : case_ids) {
    if (std::find(out.begin(), out.end(), id) == out.end()) out.push_back(id);
  }
  return out;
}

// Runs work(0) ... work(count - 1) on at most `threads` threads at once; the first failure is
// thrown once all have stopped (the tasks not yet begun are left out).
void run_bounded(std::size_t count, std::size_t threads,
                 const std::function<void(std::size_t)>& work) {
  threads = std::min(threads, count);
  // With one thread, or no work at all, everything runs on the caller's thread and a failure
  // leaves at once.
  if (threads <= 1) {
    for (std::size_t i = 0; i < count; ++i) work(i);
    return;
  }
  std::atomic<std::size_t> next{0};
  // One slot per worker, so that failures are recorded without a lock.
  std::vector<std::exception_ptr> failures(threads);
  {
    // The inner block matters: leaving it destroys the jthreads, which joins them, so `failures`
    // is read only after every worker has ended.
    std::vector<std::jthread> workers;
    workers.reserve(threads);
    for (std::size_t w = 0; w < threads; ++w) {
      workers.emplace_back([&, w] {
        try {
          // fetch_add hands each index to exactly one worker; a value of `count` or more means
          // that nothing is left.
          for (std::size_t i; (i = next.fetch_add(1)) < count;) work(i);
        } catch (...) {
          failures[w] = std::current_exception();
          // Moves the counter to the end so that the other workers stop after the task they are
          // on.
          next.store(count);
        }
      });
    }
  }
  // With several failures, the one of the lowest worker number is thrown, which need not be the
  // earliest in time.
  for (const auto& failure : failures) {
    if (failure) std::rethrow_exception(failure);
  }
}

// A whole number parameter from `least` to `most`, `fallback` when absent;
// core::InvalidRequest otherwise.
std::size_t count_parameter(const Arguments& args, const std::string& name, std::size_t fallback,
                            std::size_t least, std::size_t most) {
  const auto text = args.optional_text(name);
  if (!text) return fallback;
  std::size_t value = 0;
  const auto* end = text->data() + text->size();
  // from_chars accepts digits only: a sign, leading white space or a number too large sets `ec`,
  // and trailing characters as in "20x" leave `ptr` short of the end.
  const auto [ptr, ec] = std::from_chars(text->data(), end, value);
  if (text->empty() || ec != std::errc() || ptr != end || value < least || value > most) {
    throw core::InvalidRequest(name + " must be a whole number from " + std::to_string(least) +
                               (most == SIZE_MAX ? " on" : " to " + std::to_string(most)));
  }
  return value;
}

template <class T>
Json optional_json(const std::optional<T>& value) {
  // An absent value is written as null, so that the key is present in every hit.
  return value ? Json(*value) : Json(nullptr);
}

Json hit_json(const ts::QueryNode& query, const CaseHit& hit) {
  const cases::RetrievedChunk& chunk = hit.match.chunk;
  const cases::ChunkMetadata& m = chunk.metadata;
  // The query is matched again within the chunk to find the snippet, its highlights and the page;
  // the character offsets below come from the chunk's metadata instead.
  const cases::MatchInChunk found = cases::match_in_chunk(query, chunk);
  Json highlights = Json::array();
  for (const auto& h : found.snippet.highlights) {
    highlights.push_back(Json{{"start", h.start}, {"end", h.end}});
  }
  Json out;
  out["case_id"] = hit.case_id;
  out["source"] = optional_json(m.source);
  out["page"] = optional_json(found.page);
  out["char_start"] = optional_json(m.char_start);
  out["char_end"] = optional_json(m.char_end);
  out["score"] = hit.match.score;
  out["snippet"] = Json{{"text", found.snippet.text},
                        {"start", found.snippet.start},
                        {"highlights", std::move(highlights)}};
  return out;
}

// A CSV cell (RFC 4180): quoted when it holds a comma, a quote or a line break, and never read
// as a formula by a spreadsheet.
std::string csv_cell(std::string_view text) {
  std::string cell;
  // The apostrophe is added before the test for quoting, so a cell can get both: =1,2 becomes
  // "'=1,2" with the double quotes around it.
  if (!text.empty() && (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@')) {
    cell += '\'';
  }
  cell += text;
  if (cell.find_first_of(",\"\r\n") == std::string::npos) return cell;
  std::string quoted = "\"";
  for (const char c : cell) {
    // A quote inside a quoted cell is doubled: a"b becomes "a""b".
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  return quoted;
}

// Empty cells still get their comma, which keeps the columns of every row aligned.
void csv_row(std::string& out, const std::vector<std::string>& cells) {
  for (std::size_t i = 0; i < cells.size(); ++i) {
    if (i > 0) out += ',';
    out += csv_cell(cells[i]);
  }
  out += "\r\n";
}

}  // namespace

// Translates the parser's exception and keeps its position, so that callers such as report_terms
// have a single error type to catch.
ts::QueryNode parsed_query(std::string_view query) {
  try {
    return ts::parse_query(query);
  } catch (const ts::QueryError& e) {
    throw core::InvalidQuery(e.position(), e.what());
  }
}

CasesSearch search_cases(const cases::CaseStore& store, const ts::QueryNode& query,
                         const std::vector<std::string>& case_ids, std::size_t limit,
                         std::size_t offset) {
  const std::vector<std::string> ids = distinct(case_ids);
  CasesSearch out;
  // Tested after repeats are removed, so the same case given twice also takes this path, where the
  // store does the paging and no depth limit applies.
  if (ids.size() == 1) {
    auto found = store.search(ids.front(), query, limit, offset);
    out.total = found.total;
    out.documents = found.sources.size();
    for (auto& match : found.hits) out.hits.push_back({ids.front(), std::move(match)});
    return out;
  }
  // The page of the merged list lies within the first offset + limit hits of each case.
  const std::size_t depth = offset > SIZE_MAX - limit ? SIZE_MAX : offset + limit;
  // The sum above stops at SIZE_MAX instead of wrapping, so a huge offset is refused here rather
  // than passing as a small depth.
  if (depth > MAX_MERGED_DEPTH) {
    throw core::InvalidRequest("offset + limit must be at most " +
                               std::to_string(MAX_MERGED_DEPTH) +
                               " when several cases are searched");
  }
  std::vector<CaseHit> merged;
  for (const auto& id : ids) {
    // For offset 20 and limit 10 this reads the first 30 hits of each case: a hit placed 31st in
    // its own case has 30 ahead of it and cannot reach the merged page. The totals come from the
    // store's counts, not from the hits read.
    auto found = store.search(id, query, depth, 0);
    out.total += found.total;
    out.documents += found.sources.size();
    for (auto& match : found.hits) merged.push_back({id, std::move(match)});
  }
  // Stable: equal scores keep the order of the cases, then each case's own.
  std::stable_sort(merged.begin(), merged.end(), [](const CaseHit& a, const CaseHit& b) {
    return a.match.score > b.match.score;
  });
  // An offset past the last hit gives an empty page with the totals still filled in. With 25
  // merged hits, offset 20 and limit 10, the page holds the last 5.
  if (offset < merged.size()) {
    const auto first = merged.begin() + static_cast<std::ptrdiff_t>(offset);
    const auto last = first + static_cast<std::ptrdiff_t>(std::min(limit, merged.size() - offset));
    out.hits.assign(std::make_move_iterator(first), std::make_move_iterator(last));
  }
  return out;
}

std::vector<std::string> terms_of(std::string_view lines) {
  std::vector<std::string> out;
  std::size_t begin = 0;
  // The bound is inclusive so that a last line without a line end is read too. When no further
  // line end is found, `end` becomes the size and `begin` then passes it, which ends the loop.
  while (begin <= lines.size()) {
    const std::size_t end = std::min(lines.find('\n', begin), lines.size());
    // The trimmed white space includes a CRLF line end's CR.
    const std::string_view term =
        platform::text::trim_white_space(lines.substr(begin, end - begin));
    if (!term.empty()) {
      // Checked only when a term is about to be added, so blank lines do not count and exactly
      // MAX_TERMS terms still pass.
      if (out.size() == MAX_TERMS) {
        throw core::OutOfRange("At most " + std::to_string(MAX_TERMS) +
                               " terms are reported at once");
      }
      out.emplace_back(term);
    }
    begin = end + 1;
  }
  return out;
}

// Terms are not made distinct, unlike cases: a term given twice gets two rows, and neither copy
// then has a unique document, because the other hits the same ones.
TermReport report_terms(const cases::CaseStore& store, const std::vector<std::string>& case_ids,
                        const std::vector<std::string>& terms, std::size_t threads) {
  const std::vector<std::string> ids = distinct(case_ids);
  TermReport report;
  // Row t belongs to terms[t] throughout; the searches refer to both by that index.
  report.terms.resize(terms.size());
  std::vector<std::optional<ts::QueryNode>> queries(terms.size());
  for (std::size_t t = 0; t < terms.size(); ++t) {
    report.terms[t].term = terms[t];
    try {
      queries[t] = parsed_query(terms[t]);
    } catch (const core::InvalidQuery& e) {
      report.terms[t].error = e.what();
    }
  }

  // One search for each term that parses in each case: only the count and the documents.
  struct Search {
    std::size_t term = 0;
    std::size_t case_index = 0;
    cases::CaseSearch found;
    std::optional<std::string> refused;  // the index could not run the term
  };
  std::vector<Search> searches;
  for (std::size_t t = 0; t < terms.size(); ++t) {
    if (!queries[t]) continue;
    for (std::size_t c = 0; c < ids.size(); ++c) searches.push_back({t, c, {}, std::nullopt});
  }
  // The list is complete before the threads start and does not grow meanwhile, so the references
  // into it stay valid. Each worker writes only its own entry. A failure other than InvalidQuery
  // ends the whole report.
  run_bounded(searches.size(), threads, [&](std::size_t i) {
    Search& s = searches[i];
    try {
      s.found = store.search(ids[s.case_index], *queries[s.term], 0, 0);
    } catch (const core::InvalidQuery& e) {
      // Kept with the search and not written to the term's row, which searches of the same term in
      // other cases would share across threads.
      s.refused = e.what();
    }
  });
  for (const Search& s : searches) {
    if (s.refused) report.terms[s.term].error = *s.refused;
  }
  // A term refused in one case is dropped for all of them, so its counts stay 0 and it does not
  // affect the other terms' unique documents. This must come before the counting, whose map keys
  // are string views of names held in `searches`.
  std::erase_if(searches, [&](const Search& s) { return report.terms[s.term].error.has_value(); });

  // How many terms hit each document, case by case: a term's sources are distinct, and each
  // case is searched once per term.
  std::vector<std::unordered_map<std::string_view, std::size_t>> terms_hitting(ids.size());
  for (const Search& s : searches) {
    TermCounts& row = report.terms[s.term];
    row.chunks += s.found.total;
    row.documents += s.found.sources.size();
    for (const auto& source : s.found.sources) ++terms_hitting[s.case_index][source];
  }
  // A second pass, since a document is known to be unique only once every term is counted. If one
  // term hits A and B and another only B, A has count 1 and B has 2: the first term has one unique
  // document, the second none, and two documents are hit.
  for (const Search& s : searches) {
    const auto& hitting = terms_hitting[s.case_index];
    for (const auto& source : s.found.sources) {
      if (hitting.at(source) == 1) ++report.terms[s.term].unique_documents;
    }
  }
  // Each map has one entry per document however many terms hit it; the same source name in two
  // cases counts twice.
  for (const auto& documents : terms_hitting) report.documents_hit += documents.size();
  for (const auto& id : ids) {
    try {
      report.documents_total += store.list_documents(id).size();
    } catch (const core::CaseNotFound&) {
      // A case that does not exist holds no document.
    }
  }
  return report;
}

Json report_json(const TermReport& report) {
  Json terms = Json::array();
  for (const auto& row : report.terms) {
    Json entry;
    entry["term"] = row.term;
    // Null counts set a term that could not be run apart from one that ran and hit nothing.
    if (row.error) {
      entry["documents"] = nullptr;
      entry["chunks"] = nullptr;
      entry["unique_documents"] = nullptr;
      entry["error"] = *row.error;
    } else {
      entry["documents"] = row.documents;
      entry["chunks"] = row.chunks;
      entry["unique_documents"] = row.unique_documents;
      entry["error"] = nullptr;
    }
    terms.push_back(std::move(entry));
  }
  Json out;
  out["terms"] = std::move(terms);
  out["documents_hit"] = report.documents_hit;
  out["documents_total"] = report.documents_total;
  return out;
}

std::string report_csv(const TermReport& report) {
  std::string out;
  csv_row(out, {"Term", "Documents", "Chunks", "Only this term", "Error"});
  for (const auto& row : report.terms) {
    if (row.error) {
      csv_row(out, {row.term, "", "", "", *row.error});
    } else {
      csv_row(out, {row.term, std::to_string(row.documents), std::to_string(row.chunks),
                    std::to_string(row.unique_documents), ""});
    }
  }
  // Only the document count is filled in: it cannot be had by adding up the rows above, where a
  // document hit by several terms appears several times.
  csv_row(out, {"Any term", std::to_string(report.documents_hit), "", "", ""});
  return out;
}

// The handler keeps a reference to `services`, which must outlive it.
platform::http::Handler search_case_texts(const core::Services& services) {
  return [&services](const Arguments& args) {
    const std::size_t limit =
        count_parameter(args, "limit", DEFAULT_SEARCH_LIMIT, 1, MAX_SEARCH_LIMIT);
    // No upper bound here; search_cases limits the depth when several cases are merged.
    const std::size_t offset = count_parameter(args, "offset", 0, 0, SIZE_MAX);
    const std::string& text = args.text("q");
    const ts::QueryNode query = parsed_query(text);
    const CasesSearch found =
        search_cases(services.cases, query, args.list("case_ids"), limit, offset);
    Json hits = Json::array();
    for (const auto& hit : found.hits) hits.push_back(hit_json(query, hit));
    Json out;
    out["query"] = text;
    out["total"] = found.total;
    out["documents"] = found.documents;
    out["limit"] = limit;
    out["offset"] = offset;
    out["hits"] = std::move(hits);
    return Reply::json(std::move(out));
  };
}

platform::http::Handler search_terms_report(const core::Services& services) {
  return [&services](const Arguments& args) {
    const std::vector<std::string> terms = terms_of(args.text("terms"));
    const TermReport report = report_terms(services.cases, args.list("case_ids"), terms);
    // Logs counts only, not the terms themselves; the number of cases is as given, repeats
    // included.
    logging::app().info("Search term report: {} term(s) over {} case(s), {} of {} documents hit",
                        terms.size(), args.list("case_ids").size(), report.documents_hit,
                        report.documents_total);
    const auto accept = args.optional_text("accept");
    // Any mention of text/csv selects the file, whatever its place or weight among the accepted
    // types; otherwise the reply is JSON.
    if (accept && accept->find("text/csv") != std::string::npos) {
      return Reply::file("text/csv; charset=utf-8", report_csv(report),
                         {{"Content-Disposition", "attachment; filename=\"search-terms.csv\""}});
    }
    return Reply::json(report_json(report));
  };
}

}  // namespace verquill::advisors::retrieval
