// The service shell over HTTP: configuration on first and later starts, logging, the route table
// as the API description shows it, parameter validation, CORS, system routes and limits.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <utf8.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "service/service_process.h"

namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::ServiceProcess;
using testsupport::TempDir;

// The first-start test compares the written file with this text by equality, so key order, the
// empty values and the final newline all count. A default changed in the service must be changed
// here as well.
const char* DEFAULT_ENV =
    "# Verquill Configuration\n"
    "OPENAI_API_KEY=\n"
    "CHROMA_PERSIST_DIR=\n"
    "LLM_MODEL=gpt-4o-mini\n"
    "CHROMA_EMBED_MODEL=text-embedding-3-small\n"
    "TOP_K=10\n"
    "PORT=8000\n";

// Checked two ways: as a whole line of standard output, and as a substring that must be missing
// from the log file and from starts that create no file.
const char* SENTENCE = "Please edit the .env file and add your OPENAI_API_KEY.";

// Splits at newlines and drops them. "a\nb\n" gives "a" and "b" with no empty line at the end,
// since pos reaches 4, the size, after "b"; a blank line in the middle is kept. Empty text gives
// an empty vector, so a caller must know there is text before it takes element 0.
std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    // A last line without a newline still counts: for "a\nb" end becomes 3, "b" is stored and pos
    // moves to 4, which ends the loop. Left at npos, end + 1 would wrap to 0 and the loop would
    // start over forever.
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

// Position of the first line containing `needle`, or -1.
int line_index(const std::vector<std::string>& lines, const std::string& needle) {
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // The index is returned signed so that callers can compare positions directly and a missing
    // line, at -1, sorts before every real one.
    if (lines[i].find(needle) != std::string::npos) return static_cast<int>(i);
  }
  return -1;
}

// Uses EXPECT because the ASSERT macros need a function returning void. With no reply it returns
// JSON null, so a comparison in the caller fails as well. A wrong status is recorded but the body
// is still parsed and returned, which lets the 404 tests check the error document through this
// helper.
json get_json(ServiceProcess& svc, const std::string& path, int expected_status = 200) {
  auto res = svc.client().Get(path);
  EXPECT_TRUE(res) << path;
  if (!res) return nullptr;
  EXPECT_EQ(res->status, expected_status) << path << " -> " << res->body;
  EXPECT_THAT(res->get_header_value("Content-Type"), HasSubstr("application/json"));
  return json::parse(res->body);
}

// ---------------------------------------------------------------------------------------------
// Configuration

TEST(Configuration, FirstStartWritesDefaultFileAndSecondStartLeavesItAlone) {
  TempDir home;
  const auto env_dir = home.path() / ".halvane";
  const auto env_path = env_dir / ".env";
  {
    ServiceProcess svc({.home = home.path()});
    EXPECT_EQ(testsupport::read_file(env_path), DEFAULT_ENV);

    const auto out = lines_of(svc.stdout_text());
    const int loading = line_index(
        out, "[INFO] backend.settings: Loading configuration from: " + env_path.string());
    const int warning = line_index(out, "[WARNING] backend.settings: .env file not found at " +
                                            env_path.string() + ". Creating a default one.");
    const int sentence = line_index(out, SENTENCE);
    ASSERT_GE(loading, 0) << svc.stdout_text();
    ASSERT_GT(warning, loading);
    ASSERT_GT(sentence, warning);
    EXPECT_EQ(out[sentence], SENTENCE);  // a plain line, not a log record
    EXPECT_THAT(svc.log_text(), Not(HasSubstr(SENTENCE)));
    EXPECT_EQ(get_json(svc, "/api/version"), json({{"version", "v1.0.0"}}));
  }
  testsupport::write_file(env_path, std::string(DEFAULT_ENV) + "# my note\n");
  {
    ServiceProcess svc({.home = home.path()});
    EXPECT_THAT(svc.stdout_text(), HasSubstr("Loading configuration from: " + env_path.string()));
    EXPECT_THAT(svc.stdout_text(), Not(HasSubstr(".env file not found")));
    EXPECT_THAT(svc.stdout_text(), Not(HasSubstr(SENTENCE)));
    EXPECT_EQ(testsupport::read_file(env_path), std::string(DEFAULT_ENV) + "# my note\n");
  }
}

TEST(Configuration, EnvironmentTakesPrecedenceOverFileAndMissingKeysTakeDefaults) {
  TempDir home;
  testsupport::write_file(home.path() / ".halvane/.env",
                          "LLM_MODEL=from-file\nVERQUILL_VERSION=v9-file\nCUSTOM_KEY=x\n");
  // LLM_MODEL is set in both places and the environment value must win, while VERQUILL_VERSION
  // stands only in the file and must still take effect. One start thus shows both the order of the
  // sources and that they are merged key by key.
  ServiceProcess svc({.env = {{"LLM_MODEL", "from-env"}}, .home = home.path()});
  EXPECT_EQ(get_json(svc, "/api/version"), json({{"version", "v9-file"}}));
  const auto doc = get_json(svc, "/openapi.json");
  EXPECT_EQ(doc["info"]["description"], "Verquill API on from-env (Modular Architecture)");
  // The file is not completed with the keys it lacks.
  EXPECT_EQ(testsupport::read_file(home.path() / ".halvane/.env"),
            "LLM_MODEL=from-file\nVERQUILL_VERSION=v9-file\nCUSTOM_KEY=x\n");
}

// A variable set to nothing differs from one that is not set. The empty name goes into the
// description as it is, which leaves two blanks between "on" and the bracket.
TEST(Configuration, EmptyModelNameIsKeptNotDefaulted) {
  ServiceProcess svc({.env = {{"LLM_MODEL", ""}}});
  const auto doc = get_json(svc, "/openapi.json");
  EXPECT_EQ(doc["info"]["title"], "Verquill");
  EXPECT_EQ(doc["info"]["description"], "Verquill API on  (Modular Architecture)");
}

TEST(Configuration, IntegerSettingsThatDoNotParseStopStartUp) {
  struct Case {
    const char* key;
    const char* value;
  };
  // The values cover empty, blank, words, fractions, hexadecimal, exponents and inner blanks. For
  // the byte size they add a negative, a unit with no number, the decimal unit MB where MiB is
  // accepted, and overflow: 99999999 TiB is about 1.1e20 bytes, more than the 1.8e19 that 64 bits
  // can hold.
  for (const Case& c :
       {Case{"TOP_K", ""}, Case{"TOP_K", "   "}, Case{"TOP_K", "ten"}, Case{"TOP_K", "10.5"},
        Case{"CHUNK_SIZE", "0x10"}, Case{"PORT", "80 80"}, Case{"CHUNK_OVERLAP", "1e3"},
        Case{"VECTOR_CACHE_BYTES", "-1"}, Case{"VECTOR_CACHE_BYTES", "1.5GiB"},
        Case{"VECTOR_CACHE_BYTES", "256MB"}, Case{"VECTOR_CACHE_BYTES", "MiB"},
        Case{"VECTOR_CACHE_BYTES", "99999999TiB"}}) {
    SCOPED_TRACE(std::string(c.key) + "='" + c.value + "'");
    // The process is expected to end before it can serve, so the constructor must not wait for it
    // to become ready. Settings are read at start-up, hence one process per case.
    ServiceProcess svc({.env = {{c.key, c.value}}, .wait_ready = false});
    const auto status = svc.wait_exit();
    // An empty status means the process did not exit in time. The test has to stop here because
    // the next line dereferences the optional.
    ASSERT_TRUE(status.has_value()) << "the service kept running";
    EXPECT_NE(*status, 0);
    EXPECT_THAT(svc.stderr_text(), HasSubstr(c.key));
    // The quotes are part of the expected text and matter for the blank cases: an empty substring
    // is found in any output, while '' is found only if the message really quotes the value.
    EXPECT_THAT(svc.stderr_text(), HasSubstr(std::string("'") + c.value + "'"));
    EXPECT_THAT(svc.stdout_text(), Not(HasSubstr("Listening")));
  }
}

// The accepting side of the test above: blanks around a number, including tab and newline, a
// leading sign, and a blank between number and unit. A reply from the service shows that start-up
// got past all four values.
TEST(Configuration, IntegerSettingsAcceptSignsAndBlanks) {
  ServiceProcess svc({.env = {{"TOP_K", " +7 "},
                              {"CHUNK_OVERLAP", "-0"},
                              {"LONG_REQUEST_WORKERS", "\t3\n"},
                              {"VECTOR_CACHE_BYTES", " 256 MiB "}}});
  EXPECT_EQ(get_json(svc, "/api/version"), json({{"version", "v1.0.0"}}));
}

TEST(Configuration, UnwritableConfigDirectoryIsReportedAndStartUpGoesOn) {
  TempDir scratch;
  const auto not_a_dir = scratch.path() / "plainfile";
  testsupport::write_file(not_a_dir, "x");
  // HOME below a plain file: the configuration directory cannot be created. (The default store
  // directory lies below it too, so the store goes elsewhere.)
  ServiceProcess svc({.env = {{"CHROMA_PERSIST_DIR", (scratch.path() / "store").string()}},
                      .home = not_a_dir / "home"});
  const auto out = svc.stdout_text();
  // The expected text stops at the colon, as the reason after it comes from the system and its
  // wording can differ.
  EXPECT_THAT(out, HasSubstr("[WARNING] backend.settings: Could not create config dir " +
                             (not_a_dir / "home/.halvane").string() + ": "));
  EXPECT_THAT(out, HasSubstr("[ERROR] backend.settings: Failed to create .env file: "));
  // The advice to edit the file must appear only when there is a file to edit, and here none could
  // be created.
  EXPECT_THAT(out, Not(HasSubstr(SENTENCE)));
  EXPECT_EQ(get_json(svc, "/api/version"), json({{"version", "v1.0.0"}}));
}

// ---------------------------------------------------------------------------------------------
// Logging

const std::regex RECORD_LINE(
    R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} \[(DEBUG|INFO|WARNING|ERROR|CRITICAL)\] [^ :]+: .*$)");

TEST(Logging, FileAndStandardOutputShareOneFormatAndRunsAppend) {
  TempDir install;
  std::string first_run;
  {
    ServiceProcess svc({.install_dir = install.path()});
    // The reply is not needed; the request is made for the access record that is looked up below.
    get_json(svc, "/api/version");
    // Stopping comes before reading so that first_run holds everything this run logged, shutdown
    // included. The second block takes whatever follows first_run as the output of the second run.
    svc.stop();
    first_run = svc.log_text();
    const auto lines = lines_of(first_run);
    ASSERT_FALSE(lines.empty());
    EXPECT_THAT(lines[0], HasSubstr("[INFO] root: Logging initialized. Writing to " +
                                    (install.path() / "verquill.log").string()));
    // regex_match has to cover the whole line, so a message that spread over several lines would
    // fail at its second line.
    for (const auto& line : lines) EXPECT_TRUE(std::regex_match(line, RECORD_LINE)) << line;
    // One access record per request, in both destinations.
    const std::string access = "\"GET /api/version HTTP/1.1\" 200";
    EXPECT_THAT(first_run, HasSubstr(access));
    EXPECT_THAT(svc.stdout_text(), HasSubstr(access));
    // DEBUG records reach the file only; INFO and up reach both, identically.
    EXPECT_THAT(first_run, HasSubstr("[DEBUG]"));
    EXPECT_THAT(svc.stdout_text(), Not(HasSubstr("[DEBUG]")));
    // Lines are compared with their timestamps, so each record must be formatted alike for both
    // destinations. The check runs from file to standard output only, which leaves room for plain
    // lines that are printed but not logged.
    for (const auto& line : lines) {
      if (line.find("[DEBUG]") == std::string::npos) {
        EXPECT_THAT(svc.stdout_text(), HasSubstr(line));
      }
    }
  }
  {
    ServiceProcess svc({.install_dir = install.path()});
    svc.stop();
    const auto text = svc.log_text();
    // rfind with position 0 can match only at the very start, so a result of 0 means that the text
    // begins with first_run. This must hold before the substr calls below, which throw if the log
    // is shorter than first_run.
    ASSERT_EQ(text.rfind(first_run, 0), 0u) << "the second run must append";
    EXPECT_THAT(text.substr(first_run.size()), ::testing::StartsWith(text.substr(0, 0)));
    EXPECT_THAT(lines_of(text.substr(first_run.size()))[0],
                HasSubstr("[INFO] root: Logging initialized."));
  }
}

TEST(Logging, UnopenableLogFileStopsStartUp) {
  TempDir install;
  // A directory at the log path cannot be opened for writing by any user, so the failure does not
  // depend on file permissions or on who runs the tests.
  std::filesystem::create_directories(install.path() / "verquill.log");  // a directory
  ServiceProcess svc({.install_dir = install.path(), .wait_ready = false});
  const auto status = svc.wait_exit();
  ASSERT_TRUE(status.has_value());
  EXPECT_NE(*status, 0);
  EXPECT_THAT(svc.stderr_text(), HasSubstr("verquill.log"));
}

TEST(Logging, InvalidUtf8FromClientsNeverBreaksRepliesOrLogLines) {
  ServiceProcess svc;
  // FF and FE can never occur in UTF-8, and C3 opens a two-byte sequence that nothing completes
  // here. The path and the query both carry such bytes.
  auto res = svc.client().Get("/no/such/%FF%FE%C3?x=%FF");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  EXPECT_TRUE(utf8::is_valid(res->body.begin(), res->body.end()));
  EXPECT_NO_THROW(json::parse(res->body));
  res = svc.client().Get("/advisors/retrieval/question_case/?question=%FF%FE");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 422);
  EXPECT_TRUE(utf8::is_valid(res->body.begin(), res->body.end()));
  svc.stop();
  const auto log = svc.log_text();
  EXPECT_TRUE(utf8::is_valid(log.begin(), log.end()));
  // Only the part of the path before the bad bytes is compared, so the test does not lay down how
  // they are replaced in the log.
  EXPECT_THAT(log, HasSubstr("\"GET /no/such/"));
}

// ---------------------------------------------------------------------------------------------
// The route table as the API description shows it

TEST(ApiDescription, ListsEveryShownRouteWithItsDocumentation) {
  ServiceProcess svc({.env = {{"VERQUILL_VERSION", "v2.3.4"}}});
  const auto doc = get_json(svc, "/openapi.json");
  EXPECT_EQ(doc["info"]["title"], "Verquill");
  EXPECT_EQ(doc["info"]["version"], "v2.3.4");
  EXPECT_EQ(doc["info"]["description"], "Verquill API on gpt-4o-mini (Modular Architecture)");

  struct Shown {
    std::string method, path, tag, summary;
  };
  const std::vector<Shown> expected = {
      {"get", "/api/version", "System", "Get Version"},
      {"get", "/advisors/retrieval/question_case/", "Retrieval Advisor",
       "Ask Verquill (Single Case)"},
      {"get", "/advisors/retrieval/question_cases/", "Retrieval Advisor",
       "Ask Verquill (Multiple Cases)"},
      {"post", "/advisors/retrieval/store_document/", "Retrieval Advisor",
       "Store a document for a case"},
      {"post", "/advisors/retrieval/store_content/", "Retrieval Advisor",
       "Store content text directly"},
      {"post", "/advisors/retrieval/store_zip_texts/", "Retrieval Advisor",
       "Bulk index ZIP of text files"},
      {"post", "/advisors/retrieval/store_archive/", "Retrieval Advisor",
       "Index an archive of case documents (any folder layout)"},
      {"post", "/advisors/retrieval/start_archive/", "Retrieval Advisor",
       "Index an archive of case documents as a background job"},
      {"get", "/advisors/retrieval/documents/", "Retrieval Advisor",
       "List the documents of a case"},
      {"post", "/advisors/retrieval/delete_document/", "Retrieval Advisor",
       "Delete one document of a case (every chunk of it)"},
      {"post", "/advisors/retrieval/delete_case_index/", "Retrieval Advisor", "Delete case index"},
      {"get", "/advisors/retrieval/describe_index/", "Retrieval Advisor", "Describe collections"},
      {"get", "/advisors/retrieval/start", "Retrieval Advisor",
       "Start a question job in the background"},
      {"get", "/advisors/retrieval/ask/", "Retrieval Advisor",
       "Ask with citations verified against the documents"},
      {"get", "/advisors/retrieval/start_ask", "Retrieval Advisor",
       "Start a cited answer as a background job"},
      {"get", "/advisors/retrieval/search/", "Retrieval Advisor",
       "Search the words of cases (exact words, phrases, w/N, AND, OR, NOT, ...)"},
      {"post", "/advisors/retrieval/search_terms/", "Retrieval Advisor",
       "Hit report of search terms: documents and chunks each term hits"},
      {"get", "/advisors/retrieval/passage/", "Retrieval Advisor",
       "A passage of a document, with its context and page"},
      {"get", "/advisors/retrieval/page/", "Retrieval Advisor",
       "A page of a PDF as a PNG, with a passage highlighted"},
      {"get", "/advisors/retrieval/original/", "Retrieval Advisor",
       "Download a document's original file"},
      {"get", "/advisors/retrieval/status", "Retrieval Advisor", "Check status of a question job"},
      {"get", "/advisors/pii/detect", "PII Advisor", "Detect PII Violations"},
      {"get", "/advisors/pii/average_pii_doc", "PII Advisor", "Average PII Incidents Per Document"},
      {"get", "/advisors/pii/richness", "PII Advisor", "PII Dataset Richness Analysis"},
      {"get", "/advisors/pii/start", "PII Advisor", "Start a PII analysis job in the background"},
      {"get", "/advisors/pii/status", "PII Advisor", "Check status of a PII analysis job"},
      {"get", "/advisors/privilege/review", "Privilege Advisor", "Review Privilege (Placeholder)"},
      {"get", "/advisors/smoking_gun/analyze", "Smoking Gun Advisor",
       "Analyze for Smoking Gun (Placeholder)"},
      {"get", "/", "", "Root"},
  };
  std::vector<std::string> listed_paths;
  for (const auto& [path, ops] : doc["paths"].items()) listed_paths.push_back(path);
  std::vector<std::string> expected_paths;
  for (const auto& s : expected) expected_paths.push_back(s.path);
  EXPECT_EQ(listed_paths.size(), expected_paths.size());
  EXPECT_THAT(listed_paths, ::testing::UnorderedElementsAreArray(expected_paths));
  EXPECT_FALSE(doc["paths"].contains("/advisors/retrieval/store_contents/"));

  for (const auto& s : expected) {
    SCOPED_TRACE(s.path);
    const auto& op = doc["paths"][s.path][s.method];
    ASSERT_TRUE(op.is_object());
    EXPECT_EQ(doc["paths"][s.path].size(), 1u);
    EXPECT_EQ(op["summary"], s.summary);
    if (s.tag.empty()) {
      EXPECT_FALSE(op.contains("tags"));
    } else {
      EXPECT_EQ(op["tags"], json::array({s.tag}));
    }
  }
}

TEST(ApiDescription, ParametersWithTheirDescriptionsAndHiddenOnesLeftOut) {
  ServiceProcess svc;
  const auto doc = get_json(svc, "/openapi.json");
  auto query_params = [&](const std::string& path) {
    std::map<std::string, json> out;
    for (const auto& p : doc["paths"][path]["get"].value("parameters", json::array())) {
      EXPECT_EQ(p["in"], "query");
      out[p["name"]] = p;
    }
    return out;
  };
  auto detect = query_params("/advisors/pii/detect");
  ASSERT_EQ(detect.size(), 1u);  // job_id is hidden
  EXPECT_EQ(detect["case_id"]["description"], "Case ID to analyze for PII");
  EXPECT_EQ(detect["case_id"]["required"], true);

  auto multi = query_params("/advisors/retrieval/question_cases/");
  EXPECT_EQ(multi["case_ids"]["description"], "List of case IDs");
  EXPECT_EQ(multi["case_ids"]["schema"]["type"], "array");
  EXPECT_FALSE(multi["question"].contains("description"));

  auto describe = query_params("/advisors/retrieval/describe_index/");
  EXPECT_EQ(describe["case_id"]["required"], false);

  auto start = query_params("/advisors/pii/start");
  EXPECT_EQ(start["action"]["description"], "One of: detect, average_pii_doc, richness");
  EXPECT_EQ(query_params("/advisors/retrieval/status")["job_id"]["description"],
            "Job ID returned by /start");

  const auto& upload = doc["paths"]["/advisors/retrieval/store_document/"]["post"]["requestBody"]
                          ["content"]["multipart/form-data"]["schema"];
  EXPECT_EQ(upload["properties"]["document"]["format"], "binary");
  EXPECT_THAT(upload["required"].get<std::vector<std::string>>(),
              ::testing::UnorderedElementsAre("case_id", "document"));
  EXPECT_TRUE(upload["properties"].contains("document_id"));

  // A repeated form field is an array of the form's body.
  const auto& report = doc["paths"]["/advisors/retrieval/search_terms/"]["post"]["requestBody"]
                          ["content"]["application/x-www-form-urlencoded"]["schema"];
  EXPECT_EQ(report["properties"]["case_ids"]["type"], "array");
  EXPECT_EQ(report["properties"]["terms"]["type"], "string");
  EXPECT_THAT(report["required"].get<std::vector<std::string>>(),
              ::testing::UnorderedElementsAre("case_ids", "terms"));
}

TEST(ApiDescription, DocsPageWorksOffline) {
  ServiceProcess svc;
  auto res = svc.client().Get("/docs");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_THAT(res->get_header_value("Content-Type"), HasSubstr("text/html"));
  EXPECT_THAT(res->body, HasSubstr("/openapi.json"));
  // The four letters may not occur anywhere in the page, not even in a comment or a namespace
  // attribute, so local paths are the only way to name an asset.
  EXPECT_THAT(res->body, Not(HasSubstr("http")));  // no asset from outside
  for (const char* asset : {"/docs/swagger-ui-bundle.js", "/docs/swagger-ui.css"}) {
    auto a = svc.client().Get(asset);
    ASSERT_TRUE(a);
    EXPECT_EQ(a->status, 200) << asset;
    // The lower bound tells a real asset from a stub or a short error page without tying the test
    // to one exact size.
    EXPECT_GT(a->body.size(), 10000u) << asset;
  }
}

// ---------------------------------------------------------------------------------------------
// System routes, placeholders, validation, CORS, limits

TEST(SystemRoutes, RootRedirectsToDocsAndVersionAnswers) {
  ServiceProcess svc({.env = {{"VERQUILL_VERSION", "v7"}}});
  auto res = svc.client().Get("/");
  ASSERT_TRUE(res);
  // The client must not follow redirects here, or the status and the Location header of this first
  // reply would be lost.
  EXPECT_EQ(res->status, 307);
  EXPECT_EQ(res->get_header_value("Location"), "/docs");
  EXPECT_TRUE(res->body.empty());
  EXPECT_EQ(get_json(svc, "/api/version"), json({{"version", "v7"}}));
}

TEST(SystemRoutes, PlaceholdersAnswerTheSameWhateverTheyAreGiven) {
  ServiceProcess svc;
  // No query, an ordinary parameter and an unknown one with an invalid byte: the placeholder
  // routes check none of them and answer 200.
  for (const char* query : {"", "?case_id=c1", "?x=%FF"}) {
    EXPECT_EQ(get_json(svc, std::string("/advisors/privilege/review") + query),
              json({{"message", "Privilege Advisor implementation pending"}}));
    EXPECT_EQ(get_json(svc, std::string("/advisors/smoking_gun/analyze") + query),
              json({{"message", "Smoking Gun Advisor implementation pending"}}));
  }
}

TEST(SystemRoutes, UnknownPathsMethodsAndSlashes) {
  ServiceProcess svc;
  EXPECT_EQ(get_json(svc, "/nope", 404), json({{"detail", "Not Found"}}));
  // The path exists for GET only, so the answer is 405 and not the 404 of an unknown path.
  auto res = svc.client().Post("/api/version", "", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 405);
  EXPECT_EQ(json::parse(res->body), json({{"detail", "Method Not Allowed"}}));
  // Without its trailing slash a route is redirected to the form it is declared with.
  res = svc.client().Get("/advisors/retrieval/describe_index?case_id=a");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 307);
  // The query string has to survive the redirect, otherwise the repeated request would arrive
  // without its case_id.
  EXPECT_EQ(res->get_header_value("Location"), "/advisors/retrieval/describe_index/?case_id=a");
}

TEST(Validation, MissingRequiredParametersAreRefusedWith422) {
  ServiceProcess svc;
  // Each case sends its own request, since the list mixes queries, multipart forms and urlencoded
  // forms. The reply must be a 422 whose detail contains the name in missing.
  struct Case {
    std::string name;
    std::function<httplib::Result(httplib::Client&)> send;
    std::string missing;
  };
  const std::vector<Case> cases = {
      {"question_cases without case_ids",
       [](httplib::Client& c) { return c.Get("/advisors/retrieval/question_cases/?question=q"); },
       "case_ids"},
      {"question_case without question",
       [](httplib::Client& c) { return c.Get("/advisors/retrieval/question_case/?case_id=a"); },
       "question"},
      {"pii start without action",
       [](httplib::Client& c) { return c.Get("/advisors/pii/start?case_id=a"); }, "action"},
      {"store_document without the document part",
       [](httplib::Client& c) {
         // The empty third and fourth values are the file name and content type, which makes
         // case_id a plain form field. It is the only part sent, so document is what the service
         // must ask for.
         return c.Post("/advisors/retrieval/store_document/",
                       httplib::MultipartFormDataItems{{"case_id", "c1", "", ""}});
       },
       "document"},
      {"store_content with an empty field",
       [](httplib::Client& c) {
         // The content field is present but has no value, and that must count as missing.
         return c.Post("/advisors/retrieval/store_content/", "case_id=c1&content=&source=a.txt",
                       "application/x-www-form-urlencoded");
       },
       "content"},
      {"form fields are not taken from the query string",
       [](httplib::Client& c) {
         // The name and value are right but stand in the query while the form body is empty, so
         // the route must still report case_id as missing.
         return c.Post("/advisors/retrieval/delete_case_index/?case_id=c1", "",
                       "application/x-www-form-urlencoded");
       },
       "case_id"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // send takes the client by non-const reference, which a temporary cannot bind to, so the
    // client needs a name.
    auto client = svc.client();
    auto res = c.send(client);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, 422) << res->body;
    const auto body = json::parse(res->body);
    // The detail must be one string rather than a list of errors; reading any other type as a
    // string would throw on the next line.
    ASSERT_TRUE(body["detail"].is_string());
    EXPECT_THAT(body["detail"].get<std::string>(), HasSubstr(c.missing));
  }
}

TEST(Validation, BoundRequestsReachTheHandler) {
  ServiceProcess svc;
  // A repeated query parameter reaches the handler (no case has a collection: nothing found).
  auto res =
      svc.client().Get("/advisors/retrieval/question_cases/?question=q&case_ids=a&case_ids=b");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(json::parse(res->body), json({{"question", "q"},
                                          {"answer", "No matching documents found."},
                                          {"sources", json::array()}}));
  // The hidden route takes the same form fields as the shown one.
  res = svc.client().Post("/advisors/retrieval/store_contents/", "case_id=c&content=x&source=s",
                          "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200) << res->body;
  EXPECT_EQ(json::parse(res->body)["message"], "Content stored successfully");
}

TEST(Cors, OriginIsEchoedWithCredentialsAndPreflightsNeverReachHandlers) {
  ServiceProcess svc;
  auto client = svc.client();
  // The origin must come back by name, as browsers reject the wildcard * on replies to requests
  // with credentials.
  auto res = client.Get("/api/version", {{"Origin", "https://app.example"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "https://app.example");
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Credentials"), "true");

  res = client.Get("/api/version");
  ASSERT_TRUE(res);
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Origin"));
  EXPECT_FALSE(res->has_header("Access-Control-Allow-Credentials"));

  // Error replies carry the CORS headers too.
  res = client.Get("/advisors/pii/start", {{"Origin", "null"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 422);
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "null");

  // The description lists only POST for this path, yet a preflight asking for PATCH gets 200, so
  // it is answered without regard to the route's own methods. The requested header list must come
  // back unchanged.
  res = client.Options("/advisors/retrieval/store_content/",
                       {{"Origin", "http://localhost:3000"},
                        {"Access-Control-Request-Method", "PATCH"},
                        {"Access-Control-Request-Headers", "X-Custom, Content-Type"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "http://localhost:3000");
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Credentials"), "true");
  EXPECT_THAT(res->get_header_value("Access-Control-Allow-Methods"), HasSubstr("PATCH"));
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Headers"), "X-Custom, Content-Type");
}

TEST(Limits, BodiesOverTheLimitAreRefusedWith413) {
  ServiceProcess svc({.env = {{"MAX_REQUEST_BODY_BYTES", "1000"}}});
  // The form is 2027 bytes long, 27 for the names and short values plus 2000 for the content,
  // against a limit of 1000.
  auto res = svc.client().Post("/advisors/retrieval/store_content/",
                               "case_id=c&source=s&content=" + std::string(2000, 'a'),
                               "application/x-www-form-urlencoded");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 413);
  const auto body = json::parse(res->body);
  EXPECT_THAT(body["detail"].get<std::string>(), HasSubstr("1000"));
  // The service goes on serving.
  EXPECT_EQ(get_json(svc, "/api/version"), json({{"version", "v1.0.0"}}));
}

TEST(Limits, MalformedBodiesGetAClear4xx) {
  ServiceProcess svc;
  auto client = svc.client();
  struct Case {
    std::string name, content_type, body;
  };
  // The garbage body is built with an explicit length of 9 because it contains a zero byte;
  // without the length the string would end after its first byte.
  const std::vector<Case> cases = {
      {"multipart without boundary", "multipart/form-data", "--x\r\n"},
      {"multipart cut short", "multipart/form-data; boundary=XYZ",
       "--XYZ\r\nContent-Disposition: form-data; name=\"case_id\"\r\n\r\nc1"},
      {"multipart garbage", "multipart/form-data; boundary=XYZ", std::string("\xff\x00garbage", 9)},
      {"urlencoded with bad escapes", "application/x-www-form-urlencoded", "case_id=%ZZ%&&=&%"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The body and content type are sent exactly as given, so the client library does not build a
    // valid multipart form from them. One client serves every case, so a refused body must not
    // spoil the requests after it.
    auto res = client.Post("/advisors/retrieval/store_zip_texts/", c.body, c.content_type.c_str());
    ASSERT_TRUE(res);
    // Any 4xx will do, since the cases can be refused at different points, such as reading the
    // form or finding a field missing. What matters is that none becomes a server error.
    EXPECT_GE(res->status, 400);
    EXPECT_LT(res->status, 500);
    const auto body = json::parse(res->body);
    EXPECT_TRUE(body["detail"].is_string());
  }
  EXPECT_EQ(get_json(svc, "/api/version"), json({{"version", "v1.0.0"}}));
}

}  // namespace

namespace {

TEST(JobStatus, UnknownJobsAre404OnBothStatusRoutes) {
  ServiceProcess svc;
  for (const char* route : {"/advisors/retrieval/status", "/advisors/pii/status"}) {
    // Both routes must give the same 404 text with the requested id in it, so a client cannot tell
    // an unknown job from an expired one.
    EXPECT_EQ(get_json(svc, std::string(route) + "?job_id=abc123", 404),
              json({{"detail", "Job abc123 not found or expired"}}));
  }
}

}  // namespace

namespace {

TEST(Configuration, ChunkSizesThatCannotWorkAreRefusedAtStartUp) {
  struct Case {
    std::map<std::string, std::optional<std::string>> env;
    const char* named;
  };
  // These values are proper integers, unlike those in the parsing test, and are refused for their
  // meaning: a size must be positive, and an overlap of 150 does not fit a size of 100. The row
  // with overlap 1200 sets no size, so its result rests on the default CHUNK_SIZE.
  const std::vector<Case> cases = {
      {{{"CHUNK_SIZE", "0"}}, "CHUNK_SIZE"},
      {{{"CHUNK_SIZE", "-5"}}, "CHUNK_SIZE"},
      {{{"CHUNK_OVERLAP", "1200"}}, "CHUNK_OVERLAP"},
      {{{"CHUNK_SIZE", "100"}, {"CHUNK_OVERLAP", "150"}}, "CHUNK_OVERLAP"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.named);
    auto env = c.env;
    ServiceProcess svc({.env = env, .wait_ready = false});
    const auto status = svc.wait_exit();
    ASSERT_TRUE(status.has_value());
    EXPECT_NE(*status, 0);
    EXPECT_THAT(svc.stderr_text(), HasSubstr(c.named));
  }
}

}  // namespace

namespace {

// Runs `work` with the calling thread held to the first `count` CPUs of its affinity mask (a
// process started meanwhile inherits the mask), then gives the mask back.
template <class Work>
void on_cpus(int count, Work&& work) {
  cpu_set_t saved;
  ASSERT_EQ(sched_getaffinity(0, sizeof saved, &saved), 0);
  if (CPU_COUNT(&saved) < count) GTEST_SKIP() << "fewer than " << count << " CPUs here";
  cpu_set_t few;
  CPU_ZERO(&few);
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < count; ++cpu) {
    if (CPU_ISSET(cpu, &saved)) {
      CPU_SET(cpu, &few);
      ++taken;
    }
  }
  ASSERT_EQ(sched_setaffinity(0, sizeof few, &few), 0);
  work();
  ASSERT_EQ(sched_setaffinity(0, sizeof saved, &saved), 0);
}

TEST(Threads, PoolsAreSizedFromTheCpusTheProcessMayUse) {
  on_cpus(2, [] {
    ServiceProcess svc;
    EXPECT_TRUE(testsupport::eventually([&] {
      return svc.log_text().find("Using 2 CPU(s): 8 event-loop threads to start with") !=
             std::string::npos;
    })) << svc.log_text();
  });
}

}  // namespace
