// Hostile documents sent to the real service: each is answered within EXTRACT_TIMEOUT_SECONDS
// and a second, whatever it costs to extract. A bomb (of time, memory or pages) is refused with
// 422 naming the limit it passed, unless it is harmless when read as a stream (then it is a
// document without text); a document that is merely unusual in shape (deep nesting, one
// huge text node, NUL characters, UTF-32) is stored with its whole text. Extraction runs in
// worker processes of their own: the service's own memory hardly grows while bombs go off, and
// short requests are answered at once while slow documents extract.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_openai/fake_openai.h"
#include "hostile/hostile_documents.h"
#include "service/service_process.h"

namespace {

using json = nlohmann::json;
using ::testing::HasSubstr;
using testsupport::ServiceProcess;
using Clock = std::chrono::steady_clock;
using Env = std::map<std::string, std::optional<std::string>>;

// What a document may take: the limit and a second. The assertions allow four more seconds for
// a loaded test machine; they are a bound, not a measurement (bench/hostile measures).
constexpr int EXTRACT_TIMEOUT_SECONDS = 3;
constexpr double ANSWER_SECONDS = EXTRACT_TIMEOUT_SECONDS + 1;
constexpr double ANSWER_BOUND_SECONDS = ANSWER_SECONDS + 4;
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
// A sanitizer's build reads documents five to fifteen times slower and its memory is mostly the
// sanitizer's own, so which documents finish within the limit, and how much memory the service
// holds, are not what they are in a release build: the table and the memory bound are left to
// that build. The worker's own ending and the short requests are tested in both.
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
// A client gives up well after the bound, so that a service that never answers fails the test
// instead of hanging it.
constexpr int CLIENT_TIMEOUT_SECONDS = 180;
constexpr std::int64_t MAX_MEMORY_BYTES = 536870912;
// The limit for documents that are to be read whole: never reached by them.
const std::string READ_WHOLE_SECONDS = "120";
constexpr double MIB = 1024.0 * 1024.0;

const std::string TIME_LIMIT = "over the time limit of 3 s";
const std::string MEMORY_LIMIT = "over the memory limit";

// A field of /proc/<pid>/status in bytes ("VmHWM", "VmRSS").
double status_bytes(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field + ":", 0) == 0) return std::stod(line.substr(field.size() + 1)) * 1024.0;
  }
  ADD_FAILURE() << "no " << field << " for process " << pid;
  return 0;
}

struct Service {
  explicit Service(Env env = {}) {
    env.emplace("OPENAI_BASE_URL", fake.base_url());
    env.emplace("OPENAI_API_KEY", "sk-test");
    env.emplace("EXTRACT_TIMEOUT_SECONDS", std::to_string(EXTRACT_TIMEOUT_SECONDS));
    env.emplace("EXTRACT_MAX_MEMORY_BYTES", std::to_string(MAX_MEMORY_BYTES));
    // The archive is refused for its chunks once its first text is read: nothing is embedded.
    env.emplace("ZIP_MAX_CHUNKS", "1000");
    svc.emplace(ServiceProcess::Options{.env = std::move(env)});
  }

  struct Answer {
    httplib::Result result;
    double seconds = 0;
  };

  // POSTs `bytes` as the file field `field` of `path`, timed.
  Answer post(const std::string& path, const std::string& field, const std::string& case_id,
              const std::string& bytes, const std::string& filename) const {
    auto client = svc->client();
    client.set_read_timeout(CLIENT_TIMEOUT_SECONDS, 0);
    client.set_write_timeout(CLIENT_TIMEOUT_SECONDS, 0);
    const auto start = Clock::now();
    auto result = client.Post(path, httplib::MultipartFormDataItems{
                                        {"case_id", case_id, "", ""},
                                        {field, bytes, filename, "application/octet-stream"}});
    return {std::move(result), std::chrono::duration<double>(Clock::now() - start).count()};
  }

  // The texts embedded for the case so far (the fake records every input; chunks overlap).
  std::vector<std::string> embedded_texts() const { return fake.embedded_texts(); }

  // The case's document list entry for `source`; null when there is none.
  json listed(const std::string& case_id, const std::string& source) const {
    const auto res = svc->client().Get("/advisors/retrieval/documents/?case_id=" + case_id);
    EXPECT_TRUE(res);
    if (!res || res->status != 200) return nullptr;
    const json reply = json::parse(res->body);
    for (const auto& d : reply["documents"]) {
      if (d["source"] == source) return d;
    }
    return nullptr;
  }

  FakeOpenAI fake;
  std::optional<ServiceProcess> svc;
};

// ---------------------------------------------------------------------------------------------
// The documents

constexpr const char* STORE_DOCUMENT = "/advisors/retrieval/store_document/";
constexpr const char* STORE_ZIP_TEXTS = "/advisors/retrieval/store_zip_texts/";

const std::string BOTTOM = "Privileged memorandum at the bottom";
const std::string WIDE =
    "Zeugenaussage \xE2\x80\x93 M\xC3\xBC"
    "ller, Stra\xC3\x9F"
    "e 7 \xF0\x9D\x84\x9E";
constexpr std::size_t PRE_BYTES = 20'000'000;

struct Hostile {
  std::string filename;
  std::function<std::string()> make;
  int status;
  // 422: the detail names one of these reasons.
  std::vector<std::string> reasons{};
  // 200: in the embedded text.
  std::vector<std::string> present{};
  // 200: the stored document's length in characters, when checked.
  std::optional<std::size_t> characters{};
  std::string path = STORE_DOCUMENT;
  std::string field = "document";
  // 200: the document has no text (nothing embedded, no chunk stored). A bomb read this way
  // is harmless too: it is answered in time, and runs with the bombs for the memory bound.
  bool no_text = false;
};

// Test names and failure messages show the document by its file name.
void PrintTo(const Hostile& doc, std::ostream* os) {
  *os << doc.filename;
}

// Every hostile document, with what the service answers.
const std::vector<Hostile>& hostile_documents() {
  static const std::vector<Hostile> table = {
      // Bombs: refused with the limit they pass.
      {"fanout.pdf", [] { return hostile::fanout_pdf(); }, 422, {TIME_LIMIT}},
      {"flate-bomb.pdf", [] { return hostile::flate_bomb_pdf(); }, 422, {TIME_LIMIT, MEMORY_LIMIT}},
      {"huge-page.pdf",
       [] { return hostile::huge_page_pdf(); },
       422,
       {"page", TIME_LIMIT, MEMORY_LIMIT}},
      // 100 MiB of empty paragraphs: read as a stream, it is a document without text.
      {"inflating.docx",
       [] { return hostile::inflating_docx(); },
       200,
       {},
       {},
       {},
       STORE_DOCUMENT,
       "document",
       true},
      {"attributes.html",
       [] { return hostile::many_attributes_html(); },
       422,
       {TIME_LIMIT, MEMORY_LIMIT}},
      {"attributes.docx",
       [] { return hostile::many_attributes_docx(); },
       422,
       {TIME_LIMIT, MEMORY_LIMIT}},
      // Sixteen texts of 48 MB: refused for their chunks without holding them all at once.
      {"texts.zip",
       [] { return hostile::zip_of_texts(); },
       413,
       {"more than 1000 chunks"},
       {},
       {},
       STORE_ZIP_TEXTS,
       "zip_file"},
      // Unusual shapes: stored whole.
      {"nested-divs.html",
       [] { return hostile::nested_divs_html(300, BOTTOM); },
       200,
       {},
       {BOTTOM}},
      {"unclosed-fonts.html",
       [] { return hostile::unclosed_fonts_html(300, BOTTOM); },
       200,
       {},
       {BOTTOM}},
      {"deep-mail.eml", [] { return hostile::deep_html_email(300, BOTTOM); }, 200, {}, {BOTTOM}},
      {"large-pre.html",
       [] { return hostile::large_pre_html(PRE_BYTES); },
       200,
       {},
       {"000000000  Exhibit listing entry, bundle page 0\n"},
       PRE_BYTES},
      {"utf16-nul.txt", [] { return hostile::utf16_with_nul(WIDE, 4); }, 200, {}, {WIDE}},
      {"utf32-le.txt", [] { return hostile::utf32(WIDE, false); }, 200, {}, {WIDE}},
      {"utf32-be.txt", [] { return hostile::utf32(WIDE, true); }, 200, {}, {WIDE}},
  };
  return table;
}

std::string detail_of(const httplib::Result& res) {
  try {
    return json::parse(res->body).value("detail", "");
  } catch (const json::exception&) {
    return res->body;
  }
}

// Checks the answer to `doc`, posted for case `case_id`, against the table.
void expect_answer(const Service& s, const Hostile& doc, const std::string& case_id,
                   const Service::Answer& answer) {
  ASSERT_TRUE(answer.result) << "no answer within " << CLIENT_TIMEOUT_SECONDS << " s ("
                             << httplib::to_string(answer.result.error()) << ")";
  // The time bound is the extraction limit's: it holds for the documents stopped by it.
  if (doc.status == 422) {
    EXPECT_LT(answer.seconds, ANSWER_BOUND_SECONDS)
        << "answered in " << answer.seconds << " s, against " << ANSWER_SECONDS << " s";
  }
  const auto& res = answer.result;
  ASSERT_EQ(res->status, doc.status) << res->body.substr(0, 500);
  if (doc.status != 200) {
    const std::string detail = detail_of(res);
    EXPECT_TRUE(
        std::any_of(doc.reasons.begin(), doc.reasons.end(),
                    [&](const std::string& r) { return detail.find(r) != std::string::npos; }))
        << "detail: " << detail;
    return;
  }
  const auto texts = s.embedded_texts();
  if (doc.no_text) {
    EXPECT_EQ(json::parse(res->body)["chunks"], 0);
    EXPECT_THAT(texts, ::testing::IsEmpty());
    return;
  }
  for (const auto& p : doc.present) {
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(),
                            [&](const std::string& t) { return t.find(p) != std::string::npos; }))
        << "not embedded: " << p;
  }
  for (const auto& t : texts) {
    ASSERT_EQ(t.find('\0'), std::string::npos) << "U+0000 stored";
  }
  const json listed = s.listed(case_id, doc.filename);
  ASSERT_FALSE(listed.is_null()) << doc.filename << " not listed";
  if (doc.characters) {
    EXPECT_EQ(listed["characters"], *doc.characters);
  }
}

class HostileDocument : public ::testing::TestWithParam<Hostile> {};

TEST_P(HostileDocument, IsAnsweredInTimeAsExpected) {
  if (SANITIZED) GTEST_SKIP() << "memory and time are the sanitizer's";
  const Hostile& doc = GetParam();
  // A document to be read whole gets time to spare on a loaded machine; the bombs get the
  // short limit that they must be stopped at.
  Service s(doc.status == 200 ? Env{{"EXTRACT_TIMEOUT_SECONDS", READ_WHOLE_SECONDS}} : Env{});
  const std::string bytes = doc.make();
  const auto answer = s.post(doc.path, doc.field, "hostile", bytes, doc.filename);
  expect_answer(s, doc, "hostile", answer);
  // The service outlives the document and serves the next one.
  const auto res = s.svc->client().Get("/api/version");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

std::string row_name(const ::testing::TestParamInfo<Hostile>& info) {
  std::string name;
  for (char c : info.param.filename)
    name.push_back(std::isalnum(static_cast<unsigned char>(c)) ? c : '_');
  return name;
}

INSTANTIATE_TEST_SUITE_P(Table, HostileDocument, ::testing::ValuesIn(hostile_documents()),
                         row_name);

// The bombs go off in the workers: the service's own peak memory grows by less than 64 MiB
// while all of them are refused one after the other, and it serves a document after them.
TEST(HostileDocuments, BombsLeaveTheServiceMemoryAlone) {
  if (SANITIZED) GTEST_SKIP() << "memory and time are the sanitizer's";
  Service s;
  const pid_t pid = s.svc->pid();
  // A first document warms the service up (its threads, allocator and case store).
  const auto warm = s.post(STORE_DOCUMENT, "document", "warm", "Warm-up text.", "warm.txt");
  ASSERT_TRUE(warm.result);
  ASSERT_EQ(warm.result->status, 200);
  const double before = status_bytes(pid, "VmHWM");
  for (const auto& doc : hostile_documents()) {
    if (doc.status == 200 && !doc.no_text) continue;
    SCOPED_TRACE(doc.filename);
    const std::string bytes = doc.make();
    const auto answer = s.post(doc.path, doc.field, "bombs", bytes, doc.filename);
    const double peak = status_bytes(pid, "VmHWM");
    if (!answer.result) {
      // The service is still at it: the bombs after this one would only pile up.
      ADD_FAILURE() << "no answer within " << CLIENT_TIMEOUT_SECONDS << " s; peak " << peak / MIB
                    << " MiB, from " << before / MIB << " MiB";
      return;
    }
    // A bomb that reads harmlessly may still take longer than the short limit on a loaded
    // machine: either answer holds the memory bound.
    if (doc.no_text && answer.result->status == 422) {
      EXPECT_THAT(detail_of(answer.result), HasSubstr(TIME_LIMIT));
    } else {
      EXPECT_EQ(answer.result->status, doc.status) << answer.result->body.substr(0, 500);
    }
    EXPECT_LT(peak - before, 64 * MIB) << "peak " << peak / MIB << " MiB after " << doc.filename
                                       << ", from " << before / MIB << " MiB";
  }
  const auto answer = s.post(STORE_DOCUMENT, "document", "bombs", "Still here.", "after.txt");
  ASSERT_TRUE(answer.result);
  EXPECT_EQ(answer.result->status, 200);
}

// With HTTP_MAX_THREADS=4 and eight fan-out PDFs extracting at once, GET /api/version is still
// answered in under a second, every time.
TEST(HostileDocuments, ShortRequestsAreAnsweredWhileBombsExtract) {
  Service s(Env{{"HTTP_MAX_THREADS", "4"}});
  const std::string pdf = hostile::fanout_pdf();
  std::atomic<int> answered{0};
  std::vector<std::thread> uploads;
  for (int i = 0; i < 8; ++i) {
    uploads.emplace_back([&, i] {
      const auto answer =
          s.post(STORE_DOCUMENT, "document", "fanout", pdf, "fanout-" + std::to_string(i) + ".pdf");
      if (answer.result) ++answered;
    });
  }
  // The uploads are under way (their bodies are small); then short requests for a while.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  auto client = s.svc->client();
  client.set_read_timeout(CLIENT_TIMEOUT_SECONDS, 0);
  double slowest = 0;
  int requests = 0;
  const auto until = Clock::now() + std::chrono::seconds(EXTRACT_TIMEOUT_SECONDS - 1);
  while (Clock::now() < until) {
    const auto start = Clock::now();
    const auto res = client.Get("/api/version");
    const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
    slowest = std::max(slowest, seconds);
    ++requests;
    if (!res) {
      ADD_FAILURE() << "GET /api/version unanswered after " << seconds
                    << " s while the PDFs extract";
      break;
    }
    EXPECT_EQ(res->status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_LT(slowest, 1.0) << "slowest of " << requests << " GET /api/version: " << slowest << " s";
  for (auto& t : uploads) t.join();
  EXPECT_EQ(answered, 8);
}

// The CPU time process `pid` has used.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(stat.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; i <= 15 && (fields >> field); ++i) {
    if (i == 14 || i == 15) ticks += std::stod(field);
  }
  return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// The extraction workers of service process `pid`: its children, whichever thread started them.
std::vector<pid_t> worker_pids(pid_t pid) {
  std::vector<pid_t> found;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "children");
    pid_t child = 0;
    while (in >> child) found.push_back(child);
  }
  return found;
}

// A worker killed from outside while it reads a document: that document is refused as a crash
// and nothing of it is stored; a new worker reads the next one.
TEST(HostileDocuments, AWorkerKilledMidDocumentIsReplaced) {
  // A limit the fan-out PDF never reaches here: the worker is still at it when it is killed.
  Service s(Env{{"EXTRACT_TIMEOUT_SECONDS", "120"}});
  std::optional<Service::Answer> answer;
  std::thread upload(
      [&] { answer = s.post(STORE_DOCUMENT, "document", "kill", hostile::fanout_pdf(), "f.pdf"); });
  // Killed once it has spent a second on the document (well past its start).
  std::vector<pid_t> workers;
  const bool busy = testsupport::eventually([&] {
    workers = worker_pids(s.svc->pid());
    return !workers.empty() && cpu_seconds(workers.front()) >= 1.0;
  });
  for (pid_t w : workers) ::kill(w, SIGKILL);
  upload.join();
  ASSERT_TRUE(busy) << "no worker busy with the document";
  ASSERT_TRUE(answer && answer->result);
  EXPECT_EQ(answer->result->status, 422);
  EXPECT_EQ(json::parse(answer->result->body)["detail"],
            "Cannot extract text from 'f.pdf': the extractor crashed");
  EXPECT_TRUE(s.listed("kill", "f.pdf").is_null());
  EXPECT_TRUE(s.embedded_texts().empty());

  const auto next =
      s.post(STORE_DOCUMENT, "document", "kill", hostile::nested_divs_html(3, BOTTOM), "next.html");
  ASSERT_TRUE(next.result);
  EXPECT_EQ(next.result->status, 200) << next.result->body;
  EXPECT_FALSE(s.listed("kill", "next.html").is_null());
  const auto now = worker_pids(s.svc->pid());
  for (pid_t w : workers) EXPECT_EQ(std::count(now.begin(), now.end(), w), 0);
}

}  // namespace
