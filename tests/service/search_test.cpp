// Full-text search over the real service: search/ finds the chunks a query matches in one case
// or several, each hit placed in its document (span, page of the first matched word, snippet
// with the matched words marked) as the document's own text shows it; queries that do not parse
// are refused with the character where they stop; search_terms/ reports what each term of a list
// hits, as JSON and as a CSV file; and ask/ retrieves by the question's words as well as by its
// embedding (RETRIEVAL_MODE).
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "fake_openai/fake_openai.h"
#include "fixtures.h"
#include "service/service_process.h"

namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;
using ::testing::UnorderedElementsAreArray;
using testsupport::ServiceProcess;
using Env = std::map<std::string, std::optional<std::string>>;

// ---------------------------------------------------------------------------------------------
// Code points of UTF-8 text

std::size_t byte_of(const std::string& text, std::size_t code_point) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen++ == code_point) return i;
  }
  return text.size();
}

// Code points [start, end) of the text.
std::string code_points(const std::string& text, std::size_t start, std::size_t end) {
  const std::size_t from = byte_of(text, start);
  return text.substr(from, byte_of(text, end) - from);
}

std::size_t length(const std::string& text) {
  std::size_t n = 0;
  for (const char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
  return n;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// ---------------------------------------------------------------------------------------------
// The service

struct Service {
  explicit Service(Env env = Env()) {
    env.emplace("OPENAI_BASE_URL", fake.base_url());
    env.emplace("OPENAI_API_KEY", "sk-test");
    svc.emplace(ServiceProcess::Options{.env = std::move(env)});
  }

  httplib::Client client() const {
    auto c = svc->client();
    c.set_read_timeout(120, 0);
    return c;
  }

  static json ok(const httplib::Result& res, const std::string& what) {
    EXPECT_TRUE(res) << what;
    if (!res) return nullptr;
    EXPECT_EQ(res->status, 200) << what << " -> " << res->body;
    return json::parse(res->body, nullptr, false);
  }

  void store(const std::string& case_id, const std::string& bytes, const std::string& name) {
    ok(client().Post(
           "/advisors/retrieval/store_document/",
           httplib::MultipartFormDataItems{{"case_id", case_id, "", ""},
                                           {"document", bytes, name, "application/octet-stream"}}),
       name);
  }
  void store_content(const std::string& case_id, const std::string& text,
                     const std::string& source) {
    ok(client().Post("/advisors/retrieval/store_content/",
                     httplib::Params{{"case_id", case_id}, {"content", text}, {"source", source}}),
       source);
  }

  httplib::Result search_result(const std::string& q, const std::vector<std::string>& case_ids,
                                const httplib::Params& more = {}) {
    httplib::Params params{{"q", q}};
    for (const auto& c : case_ids) params.emplace("case_ids", c);
    for (const auto& p : more) params.insert(p);
    return client().Get("/advisors/retrieval/search/", params, httplib::Headers{});
  }
  json search(const std::string& q, const std::vector<std::string>& case_ids,
              const httplib::Params& more = {}) {
    return ok(search_result(q, case_ids, more), "search " + q);
  }

  httplib::Result terms_result(const std::vector<std::string>& case_ids, const std::string& terms,
                               const httplib::Headers& headers = {}) {
    httplib::Params form{{"terms", terms}};
    for (const auto& c : case_ids) form.emplace("case_ids", c);
    return client().Post("/advisors/retrieval/search_terms/", headers, form);
  }

  // A document's whole text, as the service keeps it.
  std::string full_text(const std::string& case_id, const std::string& source) {
    const json docs = ok(client().Get("/advisors/retrieval/documents/",
                                      httplib::Params{{"case_id", case_id}}, httplib::Headers{}),
                         "documents");
    for (const auto& d : docs["documents"]) {
      if (d["source"] != source) continue;
      const json passage = ok(client().Get("/advisors/retrieval/passage/",
                                           httplib::Params{{"case_id", case_id},
                                                           {"source", source},
                                                           {"char_start", "0"},
                                                           {"char_end", d["characters"].dump()}},
                                           httplib::Headers{}),
                              "passage");
      return passage["text"];
    }
    ADD_FAILURE() << "no document " << source;
    return "";
  }

  FakeOpenAI fake;
  std::optional<ServiceProcess> svc;
};

// The sources of a reply's hits.
std::multiset<std::string> sources_of(const json& reply) {
  std::multiset<std::string> out;
  for (const auto& hit : reply["hits"]) out.insert(hit["source"].get<std::string>());
  return out;
}

// Checks a hit against its document's text: the chunk's span holds the snippet where it says,
// each highlight is one of `words` (compared in lower case), and the page is that of the first
// highlighted word (1 + the form feeds before it in the document; null for a document without
// pages). The first highlighted word's page, or nullopt.
std::optional<int> check_hit(const json& hit, const std::string& document,
                             const std::set<std::string>& words, bool paged) {
  EXPECT_TRUE(hit["char_start"].is_number() && hit["char_end"].is_number()) << hit.dump();
  if (!hit["char_start"].is_number()) return std::nullopt;
  const std::size_t chunk_start = hit["char_start"];
  const std::size_t chunk_end = hit["char_end"];
  const json& snippet = hit["snippet"];
  const std::string text = snippet["text"];
  const std::size_t at = chunk_start + snippet["start"].get<std::size_t>();
  EXPECT_LE(at + length(text), chunk_end) << hit.dump();
  EXPECT_EQ(code_points(document, at, at + length(text)), text) << hit.dump();
  EXPECT_FALSE(snippet["highlights"].empty()) << hit.dump();
  for (const auto& h : snippet["highlights"]) {
    const std::string word = code_points(text, h["start"], h["end"]);
    EXPECT_TRUE(words.contains(lower(word))) << word << " in " << hit.dump();
    // The same word at its absolute place in the document.
    EXPECT_EQ(
        code_points(document, at + h["start"].get<std::size_t>(), at + h["end"].get<std::size_t>()),
        word);
  }
  if (!paged) {
    EXPECT_TRUE(hit["page"].is_null()) << hit.dump();
    return std::nullopt;
  }
  if (snippet["highlights"].empty()) return std::nullopt;
  const std::size_t first = at + snippet["highlights"][0]["start"].get<std::size_t>();
  const std::string before = code_points(document, 0, first);
  const int page = 1 + static_cast<int>(std::count(before.begin(), before.end(), '\f'));
  EXPECT_EQ(hit["page"], page) << hit.dump();
  return page;
}

// Lines of about 60 characters of contract prose, none holding the words the tests search for.
std::string filler(std::size_t lines, std::size_t seed) {
  static const std::vector<std::string> words = {
      "party",   "notice", "shall", "deliver", "goods",  "within", "days",    "order",
      "buyer",   "seller", "terms", "clause",  "agreed", "price",  "invoice", "written",
      "consent", "remedy", "cure",  "period",  "breach", "waiver", "law",     "court"};
  std::string out;
  std::size_t k = seed;
  for (std::size_t line = 0; line < lines; ++line) {
    std::string text;
    while (text.size() < 55) {
      if (!text.empty()) text += ' ';
      text += words[(k = k * 7 + 3) % words.size()];
    }
    out += text + "\n";
  }
  return out;
}

// ---------------------------------------------------------------------------------------------
// search/

TEST(Search, HitsArePlacedInTheirDocumentBySpanPageAndSnippet) {
  Service s;
  // Three pages of about 1 300 characters: the word on page 2 and the one near the end of page 3
  // are more than a chunk apart.
  const std::string pdf = fixtures::text_pdf({
      filler(22, 1),
      "Indemnification of the buyer\n" + filler(21, 2),
      filler(20, 3) + "The seller shall indemnify the buyer\n",
  });
  s.store("acme", pdf, "pleadings/contract.pdf");
  s.store_content("acme", "Memo.\nINDEMNIFICATION obligations survive; see the contract.",
                  "memo.txt");
  const std::string pdf_text = s.full_text("acme", "pleadings/contract.pdf");
  ASSERT_EQ(std::count(pdf_text.begin(), pdf_text.end(), '\f'), 2) << pdf_text;
  const std::string memo_text = s.full_text("acme", "memo.txt");

  const json reply = s.search("indemnif*", {"acme"});
  EXPECT_EQ(reply["query"], "indemnif*");
  EXPECT_EQ(reply["documents"], 2);
  EXPECT_EQ(reply["limit"], 20);
  EXPECT_EQ(reply["offset"], 0);
  ASSERT_GE(reply["hits"].size(), 3u) << reply.dump();
  EXPECT_EQ(reply["total"], reply["hits"].size());
  const std::set<std::string> words = {"indemnification", "indemnify"};
  std::set<int> pages;
  double previous = 1e300;
  for (const auto& hit : reply["hits"]) {
    SCOPED_TRACE(hit.dump());
    EXPECT_EQ(hit["case_id"], "acme");
    EXPECT_LE(hit["score"].get<double>(), previous);
    previous = hit["score"];
    EXPECT_GT(hit["score"].get<double>(), 0);
    if (hit["source"] == "memo.txt") {
      check_hit(hit, memo_text, words, false);
    } else {
      ASSERT_EQ(hit["source"], "pleadings/contract.pdf");
      if (const auto page = check_hit(hit, pdf_text, words, true)) pages.insert(*page);
    }
  }
  EXPECT_THAT(pages, ElementsAre(2, 3));
}

TEST(Search, EachOperatorFindsTheDocumentsItSays) {
  Service s;
  const std::map<std::string, std::string> corpus = {
      {"pleadings/complaint.txt",
       "The plaintiff Acme Corporation alleges breach of the supply agreement. Acme demands "
       "damages for the late delivery of widgets."},
      {"pleadings/answer.txt",
       "Defendant Globex denies any breach and states that the delivery was timely under the "
       "agreement."},
      {"correspondence/recall.txt",
       "Re: widgets recall. The recall of defective widgets began in March; Acme was notified."},
      {"correspondence/lunch.txt", "Lunch on Friday? Café Déjà Vu at noon."},
      {"exhibits/invoice.txt", "Invoice ACME-000123 for 500 widgets, payment due in 30 days."},
  };
  for (const auto& [source, text] : corpus) s.store_content("ops", text, source);
  const std::string complaint = "pleadings/complaint.txt", answer = "pleadings/answer.txt",
                    recall = "correspondence/recall.txt", lunch = "correspondence/lunch.txt",
                    invoice = "exhibits/invoice.txt";
  struct Case {
    std::string query;
    std::vector<std::string> sources;
  };
  const std::vector<Case> cases = {
      {"acme", {complaint, recall, invoice}},
      {"ACME delivery", {complaint}},  // implicit AND
      {"acme AND delivery", {complaint}},
      {"breach OR recall", {complaint, answer, recall}},
      {"breach NOT globex", {complaint}},
      {"\"supply agreement\"", {complaint}},
      {"\"agreement supply\"", {}},
      {"widget*", {complaint, recall, invoice}},
      // Three words between "widgets" and "Acme" in the recall, and between "ACME" and
      // "widgets" in the invoice.
      {"acme w/4 widgets", {recall, invoice}},
      {"acme w/3 widgets", {}},
      {"delivery pre/3 widgets", {complaint}},
      {"widgets pre/3 delivery", {}},
      {"(acme OR globex) AND delivery", {complaint, answer}},
      {"cafe deja", {lunch}},      // accents folded
      {"ACME-000123", {invoice}},  // the phrase of its words
      {"source:\"pleadings/\"", {complaint, answer}},
      {"source:\"pleadings/\" acme", {complaint}},
      {"globex AND and", {answer}},  // "and" in lower case is a word
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const json reply = s.search(c.query, {"ops"});
    EXPECT_THAT(sources_of(reply), UnorderedElementsAreArray(c.sources)) << reply.dump();
    EXPECT_EQ(reply["total"], c.sources.size());
    EXPECT_EQ(reply["documents"], c.sources.size());
  }
}

// acme OR (globex (acme OR (globex ...))): AND and OR alternating, 40 groups deep.
std::string deeply_nested_query() {
  std::string query;
  for (int i = 0; i < 40; ++i) query += i % 2 == 0 ? "acme OR (" : "globex (";
  query += "signed";
  query += std::string(40, ')');
  return query;
}

TEST(Search, AQueryThatDoesNotParseIsRefusedWithWhereAndWhy) {
  Service s;
  s.store_content("c", "Acme and Globex signed the agreement.", "a.txt");
  struct Case {
    std::string query;
    std::size_t position;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {"", 0, "empty"},
      {"   ", 0, "empty"},
      {"\"signed the", 1, "not closed"},
      {"acme AND", 6, "needs a term after it"},
      {"(acme OR globex", 1, "not closed"},
      {"acme)", 5, "closes no ("},
      {"NOT acme", 1, "NOT goes between two terms"},
      {"acme w/0 globex", 6, "distance"},
      {"ünïcode (acme OR", 15, "needs a term after it"},  // counted in characters, not bytes
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    const auto res = s.search_result(c.query, {"c"});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 422) << res->body;
    const json body = json::parse(res->body, nullptr, false);
    EXPECT_EQ(body["position"], c.position) << res->body;
    EXPECT_THAT(body["detail"].get<std::string>(), HasSubstr(c.reason));
    if (c.position > 0) {
      EXPECT_THAT(body["detail"].get<std::string>(),
                  ::testing::StartsWith("at character " + std::to_string(c.position) + ": "));
    }
  }
  // A query that parses but nests groups of different kinds deeper than the index can run.
  {
    const auto res = s.search_result(deeply_nested_query(), {"c"});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 422) << res->body;
    EXPECT_TRUE(json::parse(res->body).contains("position")) << res->body;
  }
  // Parameters that are not a query's own.
  for (const auto& [params, status] : std::vector<std::pair<httplib::Params, int>>{
           {{{"case_ids", "c"}}, 422},  // no q
           {{{"q", "acme"}}, 422},      // no case
           {{{"q", "acme"}, {"case_ids", "c"}, {"limit", "0"}}, 400},
           {{{"q", "acme"}, {"case_ids", "c"}, {"limit", "1001"}}, 400},
           {{{"q", "acme"}, {"case_ids", "c"}, {"offset", "-1"}}, 400},
           {{{"q", "acme"}, {"case_ids", "c"}, {"limit", "ten"}}, 400},
       }) {
    const auto res = s.client().Get("/advisors/retrieval/search/", params, httplib::Headers{});
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, status) << res->body;
    EXPECT_FALSE(json::parse(res->body).contains("position")) << res->body;
  }
}

TEST(Search, SeveralCasesAreMergedByScoreAndACaseThatDoesNotExistIsEmpty) {
  Service s;
  // East and west hold the same documents, which score alike in both: the order of the cases
  // decides between them.
  for (const char* case_id : {"east", "west"}) {
    s.store_content(case_id, "The lease ends in June. The lease may be renewed.", "lease.txt");
    s.store_content(case_id, "Minutes: the lease was discussed at length.", "minutes.txt");
    s.store_content(case_id, "Nothing about it here.", "other.txt");
  }
  s.store_content("north", "Lease lease lease: the lease of the north wing.", "wing.txt");
  s.store_content("north", "The boiler of the north wing.", "boiler.txt");

  const json one = s.search("lease", {"east"});
  EXPECT_EQ(one["total"], 2);
  EXPECT_EQ(one["documents"], 2);

  for (const auto& [first, second] : {std::pair{"west", "east"}, std::pair{"east", "west"}}) {
    SCOPED_TRACE(std::string(first) + " first");
    const json all = s.search("lease", {first, "nowhere", second, first, "north"});
    EXPECT_EQ(all["total"], 5);
    EXPECT_EQ(all["documents"], 5);
    ASSERT_EQ(all["hits"].size(), 5u) << all.dump();
    std::vector<std::pair<std::string, std::string>> order;
    double previous = 1e300;
    for (const auto& hit : all["hits"]) {
      EXPECT_LE(hit["score"].get<double>(), previous) << all.dump();
      previous = hit["score"];
      order.emplace_back(hit["case_id"], hit["source"]);
    }
    const auto at = [&](const std::string& c, const std::string& source) {
      return std::find(order.begin(), order.end(), std::pair{c, source}) - order.begin();
    };
    for (const std::string source : {"lease.txt", "minutes.txt"}) {
      SCOPED_TRACE(source);
      EXPECT_EQ(all["hits"][at(first, source)]["score"], all["hits"][at(second, source)]["score"]);
      EXPECT_EQ(at(first, source) + 1, at(second, source));
    }
    EXPECT_LT(at("north", "wing.txt"), 5);
  }

  const json nowhere = s.search("lease", {"nowhere"});
  EXPECT_EQ(nowhere["total"], 0);
  EXPECT_EQ(nowhere["documents"], 0);
  EXPECT_TRUE(nowhere["hits"].empty());
}

TEST(Search, LimitAndOffsetPageThroughTheSameRanking) {
  Service s;
  for (int i = 0; i < 14; ++i) {
    // Term frequencies differ, so the scores do.
    std::string text = "Deposition " + std::to_string(i) + ":";
    for (int k = 0; k <= i % 5; ++k) text += " objection";
    text += " noted by counsel " + std::to_string(i) + ".";
    s.store_content("p1", text, "dep-" + std::to_string(i) + ".txt");
    s.store_content("p2", text + " Again.", "dep-" + std::to_string(i) + ".txt");
  }
  struct Case {
    std::string what;
    std::vector<std::string> cases;
    std::size_t total;
  };
  for (const auto& c :
       std::vector<Case>{{"one case", {"p1"}, 14}, {"two cases", {"p1", "p2"}, 28}}) {
    SCOPED_TRACE(c.what);
    const json whole = s.search("objection", c.cases, {{"limit", "100"}});
    ASSERT_EQ(whole["hits"].size(), c.total);
    std::vector<json> paged;
    for (std::size_t offset = 0; offset < c.total + 5; offset += 5) {
      const json page =
          s.search("objection", c.cases, {{"limit", "5"}, {"offset", std::to_string(offset)}});
      EXPECT_EQ(page["total"], c.total);
      EXPECT_EQ(page["limit"], 5);
      EXPECT_EQ(page["offset"], offset);
      EXPECT_EQ(page["hits"].size(), std::min<std::size_t>(5, c.total - std::min(offset, c.total)));
      for (const auto& hit : page["hits"]) paged.push_back(hit);
    }
    EXPECT_THAT(paged, ElementsAreArray(whole["hits"].begin(), whole["hits"].end()));
    const json by_default = s.search("objection", c.cases);
    EXPECT_EQ(by_default["hits"].size(), std::min<std::size_t>(20, c.total));
  }
  // One case pages to any depth; several are merged from each one's best offset + limit.
  EXPECT_TRUE(s.search("objection", {"p1"}, {{"offset", "1000000"}})["hits"].empty());
  EXPECT_EQ(s.search("objection", {"p1", "p2"}, {{"offset", "9980"}})["total"], 28);
  const auto deep = s.search_result("objection", {"p1", "p2"}, {{"offset", "9981"}});
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->status, 400) << deep->body;
  EXPECT_THAT(deep->body, HasSubstr("at most 10000 when several cases are searched"));
}

// ---------------------------------------------------------------------------------------------
// search_terms/

// A CSV text's rows (RFC 4180: quoted cells, doubled quotes, CRLF line ends).
std::vector<std::vector<std::string>> csv_rows(const std::string& text) {
  std::vector<std::vector<std::string>> rows(1);
  std::string cell;
  bool quoted = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        cell += '"';
        ++i;
      } else if (c == '"') {
        quoted = false;
      } else {
        cell += c;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == ',') {
      rows.back().push_back(std::move(cell));
      cell.clear();
    } else if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      rows.back().push_back(std::move(cell));
      cell.clear();
      rows.emplace_back();
      ++i;
    } else {
      cell += c;
    }
  }
  EXPECT_TRUE(rows.back().empty() && cell.empty()) << "the last row is not ended: " << text;
  rows.pop_back();
  return rows;
}

class SearchTerms : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    s_ = new Service;
    // Two cases; "recall" hits only documents that "acme" hits too; "globex" documents of its
    // own; "invoice" one document only it hits.
    s_->store_content("t1", "Acme recall notice for widgets.", "recall.txt");
    s_->store_content("t1", "Acme board minutes, no recall mentioned here? recall.", "minutes.txt");
    s_->store_content("t1", "Globex shipping schedule.", "shipping.txt");
    s_->store_content("t1", "Unrelated memo about parking.", "parking.txt");
    s_->store_content("t2", "Acme and Globex met on Tuesday.", "meeting.txt");
    s_->store_content("t2", "Invoice 77 for gaskets.", "invoice.txt");
  }
  static void TearDownTestSuite() { delete s_; }
  static inline Service* s_ = nullptr;
};

TEST_F(SearchTerms, EachTermCountsItsDocumentsChunksAndThoseOnlyItHits) {
  const std::string terms = "acme\r\n\n  recall  \nglobex\n\n(bad\ninvoice\n   \nnothing*\n";
  const json report = Service::ok(s_->terms_result({"t1", "t2", "missing"}, terms), "report");
  ASSERT_EQ(report["terms"].size(), 6u) << report.dump();
  struct Row {
    std::string term;
    std::optional<int> documents, chunks, unique;
  };
  const std::vector<Row> expected = {
      // acme: recall.txt, minutes.txt, meeting.txt; meeting.txt is globex's too, recall's
      // are recall's too: none only acme's.
      {"acme", 3, 3, 0},
      {"recall", 2, 2, 0},
      // globex: shipping.txt (only its), meeting.txt (acme's too).
      {"globex", 2, 2, 1},
      {"(bad", std::nullopt, std::nullopt, std::nullopt},
      {"invoice", 1, 1, 1},
      {"nothing*", 0, 0, 0},
  };
  for (std::size_t i = 0; i < expected.size(); ++i) {
    const json& row = report["terms"][i];
    const Row& e = expected[i];
    SCOPED_TRACE(e.term);
    EXPECT_EQ(row["term"], e.term);
    if (!e.documents) {
      EXPECT_TRUE(row["documents"].is_null() && row["chunks"].is_null() &&
                  row["unique_documents"].is_null())
          << row.dump();
      EXPECT_EQ(row["error"], "at character 1: the ( opened here is not closed");
      continue;
    }
    EXPECT_TRUE(row["error"].is_null()) << row.dump();
    EXPECT_EQ(row["documents"], *e.documents);
    EXPECT_EQ(row["chunks"], *e.chunks);
    EXPECT_EQ(row["unique_documents"], *e.unique);
  }
  // recall.txt, minutes.txt, shipping.txt, meeting.txt, invoice.txt; of the 6 documents.
  EXPECT_EQ(report["documents_hit"], 5);
  EXPECT_EQ(report["documents_total"], 6);

  // A term that parses but that the index cannot run is reported in its row; the others count.
  const json deep = Service::ok(
      s_->terms_result({"t1", "t2"}, "invoice\n" + deeply_nested_query() + "\n"), "deep term");
  ASSERT_EQ(deep["terms"].size(), 2u) << deep.dump();
  EXPECT_EQ(deep["terms"][0]["documents"], 1) << deep.dump();
  EXPECT_TRUE(deep["terms"][1]["documents"].is_null()) << deep.dump();
  EXPECT_TRUE(deep["terms"][1]["error"].is_string()) << deep.dump();
}

TEST_F(SearchTerms, DocumentsAreTheirCasesOwnAndEachCaseCountsOnce) {
  // A case given twice is searched and counted once.
  const json report =
      Service::ok(s_->terms_result({"t2", "t2"}, "acme\ntuesday\ngaskets"), "report");
  EXPECT_EQ(report["terms"][0]["documents"], 1);
  EXPECT_EQ(report["terms"][0]["chunks"], 1);
  EXPECT_EQ(report["terms"][0]["unique_documents"], 0);  // "tuesday" hits it too
  EXPECT_EQ(report["terms"][1]["unique_documents"], 0);
  EXPECT_EQ(report["terms"][2]["unique_documents"], 1);
  EXPECT_EQ(report["documents_hit"], 2);
  EXPECT_EQ(report["documents_total"], 2);
}

TEST_F(SearchTerms, TheCsvFileHasARowPerTermAndNoCellASpreadsheetWouldRun) {
  const std::string terms =
      "acme\n=globex\n-recall\ninvoice\n+acme\n\"acme recall\"\nacme, globex\n(bad";
  const auto res = s_->terms_result({"t1", "t2"}, terms, {{"Accept", "text/csv"}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(res->get_header_value("Content-Type"), "text/csv; charset=utf-8");
  EXPECT_EQ(res->get_header_value("Content-Disposition"),
            "attachment; filename=\"search-terms.csv\"");
  const auto rows = csv_rows(res->body);
  const std::vector<std::vector<std::string>> expected = {
      {"Term", "Documents", "Chunks", "Only this term", "Error"},
      {"acme", "3", "3", "0", ""},
      {"'=globex", "2", "2", "1", ""},
      {"'-recall", "2", "2", "0", ""},
      {"invoice", "1", "1", "1", ""},
      {"'+acme", "3", "3", "0", ""},
      {"\"acme recall\"", "1", "1", "0", ""},
      {"acme, globex", "1", "1", "0", ""},
      {"(bad", "", "", "", "at character 1: the ( opened here is not closed"},
      {"Any term", "5", "", "", ""},
  };
  EXPECT_EQ(rows, expected) << res->body;
  // The quoting itself, as RFC 4180 writes it.
  EXPECT_THAT(res->body, HasSubstr("\r\n\"\"\"acme recall\"\"\",1,1,0,\r\n"));
  EXPECT_THAT(res->body, HasSubstr("\r\n\"acme, globex\",1,1,0,\r\n"));
  EXPECT_THAT(res->body, ::testing::EndsWith("\r\nAny term,5,,,\r\n"));
  // Without the header: JSON.
  const json report = Service::ok(s_->terms_result({"t1", "t2"}, terms), "report");
  EXPECT_EQ(report["terms"][1]["term"], "=globex");
}

TEST_F(SearchTerms, AListPastTheLimitOrWithoutATermIsRefused) {
  std::string many;
  for (int i = 0; i < 501; ++i) many += "term" + std::to_string(i) + "\n";
  const auto refused = s_->terms_result({"t1"}, many);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 422) << refused->body;
  EXPECT_THAT(refused->body, HasSubstr("500"));
  // 500 with blank lines between them are taken.
  std::string five_hundred;
  for (int i = 0; i < 500; ++i) five_hundred += "term" + std::to_string(i) + "\n\n";
  const json report = Service::ok(s_->terms_result({"t1"}, five_hundred), "500 terms");
  EXPECT_EQ(report["terms"].size(), 500u);
  const std::vector<std::pair<std::string, std::vector<std::string>>> refused_forms = {
      {"", {"t1"}},  // no terms
      {"acme", {}},  // no case
      {"acme",
       {"t1",
        "bad\x01"
        "case"}},  // a case id with a control character
  };
  for (const auto& [terms, case_ids] : refused_forms) {
    SCOPED_TRACE(terms);
    const auto res = s_->terms_result(case_ids, terms);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 422) << res->body;
  }
}

// ---------------------------------------------------------------------------------------------
// Hybrid retrieval for ask/

// The sources of the passages a chat request sent to the model, in their order.
std::vector<std::string> passage_sources(const json& request) {
  static const std::regex tag(R"re(<passage n="\d+" case="[^"]*" source="([^"]*)">)re");
  std::string text;
  for (const auto& m : request["messages"]) {
    if (m["role"] == "user") text = m["content"];
  }
  std::vector<std::string> out;
  for (std::sregex_iterator it(text.begin(), text.end(), tag), end; it != end; ++it) {
    out.push_back((*it)[1]);
  }
  return out;
}

// The sources of the passages that one question brought to the model under `mode`.
std::vector<std::string> passages_for(const std::string& mode) {
  Service s({{"RETRIEVAL_MODE", mode}});
  // Ten notes that share most of the question's words (the fake's embeddings are near for texts
  // of the same words), and the exhibit that alone names the invoice, in words of its own.
  for (int i = 0; i < 10; ++i) {
    s.store_content("h",
                    "What does the invoice say about the payment terms? Note " + std::to_string(i) +
                        ": the invoice says what the payment terms are.",
                    "note-" + std::to_string(i) + ".txt");
  }
  s.store_content("h",
                  "Exhibit 7, ACME-000123: shipment of 500 gaskets to the Dayton warehouse, "
                  "counted and signed for by the receiving clerk.",
                  "exhibit-7.txt");
  const auto res = s.client().Get(
      "/advisors/retrieval/ask/",
      httplib::Params{{"question", "What does invoice ACME-000123 say about the payment terms?"},
                      {"case_ids", "h"},
                      {"top_k", "3"}},
      httplib::Headers{});
  Service::ok(res, "ask");
  const auto chats = s.fake.requests(FakeOpenAI::Endpoint::CHAT);
  EXPECT_EQ(chats.size(), 1u);
  if (chats.empty()) return {};
  return passage_sources(chats[0].body);
}

TEST(HybridRetrieval, TheChunkThatNamesARareIdentifierReachesTheModel) {
  const auto vector = passages_for("vector");
  EXPECT_EQ(vector.size(), 3u);
  EXPECT_THAT(vector, ::testing::Not(::testing::Contains("exhibit-7.txt")));

  const auto hybrid = passages_for("hybrid");
  EXPECT_EQ(hybrid.size(), 3u);
  EXPECT_THAT(hybrid, ::testing::Contains("exhibit-7.txt"));

  // By the words alone, the only chunk holding the rare words comes first.
  const auto keyword = passages_for("keyword");
  ASSERT_FALSE(keyword.empty());
  EXPECT_EQ(keyword.front(), "exhibit-7.txt");
}

TEST(HybridRetrieval, AnUnknownModeStopsStartUp) {
  ServiceProcess bad({.env = {{"RETRIEVAL_MODE", "semantic"}}, .wait_ready = false});
  const auto exit = bad.wait_exit();
  ASSERT_TRUE(exit);
  EXPECT_NE(*exit, 0);
  EXPECT_THAT(bad.stderr_text(),
              HasSubstr("Invalid value for RETRIEVAL_MODE: semantic (expected hybrid, vector or "
                        "keyword)"));
}

}  // namespace
