// The web application in a real browser: Debian's chromium, driven by playwright-core from
// app.test.mjs, against the real service binary and the fake OpenAI server. This driver starts
// both, scripts the fake model's replies by prompt, and runs one scenario of the script per test.
//
// Steps that the script must see under way (the running question, the analysis in progress) are
// held by the fake until the script creates a release file; the script holds the embedding of an
// archive's documents by closing the fake's gate, and breaks the next streamed answer off
// (Controls). Nothing depends on timing: a streamed answer comes token by token, a little apart,
// and the script sees each step in the page as it comes.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <stop_token>
#include <string>
#include <thread>

#include "fake_openai/fake_openai.h"
#include "fixtures.h"
#include "service/service_process.h"

namespace {

namespace fs = std::filesystem;
using testsupport::ServiceProcess;
using testsupport::TempDir;

// Waits until the script releases `name` (or a bound that only keeps a broken run from hanging).
void wait_for_release(const fs::path& dir, const std::string& name) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!fs::exists(dir / ("release-" + name)) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string source_of(const std::string& prompt) {
  std::smatch m;
  static const std::regex quoted("the document \"([^\"]*)\"");
  return std::regex_search(prompt, m, quoted) ? m[1].str() : "";
}

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

const char* const HOSTILE =
    "<script>window.__pwned=1</script><img src=x onerror=\"window.__pwned=2\">";

// Lets the script steer the fake: it creates "gate-close" or "gate-open" in the release
// directory to close or open the fake's gate, or "break-stream" to have the next streamed
// answer break off with an error after a few tokens; the file is removed once that is done.
class Controls {
 public:
  Controls(FakeOpenAI& fake, fs::path dir)
      : thread_([&fake, dir = std::move(dir)](const std::stop_token& stop) {
          while (!stop.stop_requested()) {
            std::error_code ignored;
            if (fs::exists(dir / "gate-close")) {
              fake.close_gate();
              fs::remove(dir / "gate-close", ignored);
            }
            if (fs::exists(dir / "gate-open")) {
              fake.open_gate();
              fs::remove(dir / "gate-open", ignored);
            }
            if (fs::exists(dir / "break-stream")) {
              fake.enqueue_chat(FakeOpenAI::Outcome::broken_stream(
                  FakeOpenAI::StreamBreak::error_after(3, FakeOpenAI::Failure::server_error(500))));
              fs::remove(dir / "break-stream", ignored);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
          fake.open_gate();
        }) {}

 private:
  std::jthread thread_;
};

// A passage of a case as the service sent it to the model for a cited answer.
struct SentPassage {
  int n = 0;
  std::string source;
  std::string text;
};

// The passages of a prompt: <passage n="…" source="…">text</passage>, in their order.
std::vector<SentPassage> passages_of(const std::string& prompt) {
  static const std::regex number("\\bn=\"(\\d+)\"");
  static const std::regex source("\\bsource=\"([^\"]*)\"");
  std::vector<SentPassage> out;
  for (std::size_t at = prompt.find("<passage "); at != std::string::npos;
       at = prompt.find("<passage ", at + 1)) {
    const std::size_t open_end = prompt.find('>', at);
    const std::size_t close = prompt.find("</passage>", open_end);
    if (open_end == std::string::npos || close == std::string::npos) break;
    const std::string tag = prompt.substr(at, open_end - at);
    std::smatch m;
    SentPassage passage;
    if (std::regex_search(tag, m, number)) passage.n = std::stoi(m[1].str());
    if (std::regex_search(tag, m, source)) passage.source = m[1].str();
    passage.text = prompt.substr(open_end + 1, close - open_end - 1);
    if (passage.n > 0) out.push_back(std::move(passage));
  }
  return out;
}

// The first sentence of a passage, without its full stop and the white space around it.
std::string first_sentence(std::string text) {
  const std::size_t start = text.find_first_not_of(" \t\r\n\f");
  text = start == std::string::npos ? "" : text.substr(start);
  const std::size_t stop = text.find_first_of(".\n\f");
  return stop == std::string::npos ? text : text.substr(0, stop);
}

// A cited answer in the shape the service asks for: prose with [n] markers, the marker line,
// then the quotes. The lease case gets an answer written for it: a quote from the lease's
// second page and one from the meeting notes, which the service finds, and words the inventory
// does not hold, which it does not. Any other case gets the first sentence of each passage,
// quoted. Every answer ends with hostile text.
std::string cited_reply(const std::string& prompt) {
  const std::vector<SentPassage> sent = passages_of(prompt);
  auto n_of = [&](std::string_view name) {
    for (const auto& p : sent) {
      if (p.source == name) return p.n;
    }
    return 0;
  };
  std::string answer;
  nlohmann::json quotes = nlohmann::json::array();
  auto cite = [&](const std::string& sentence, int n, const std::string& quote) {
    answer += sentence + " [" + std::to_string(n) + "]. ";
    quotes.push_back({{"n", n}, {"quote", quote}});
  };
  if (const int lease = n_of("lease.pdf")) {
    cite("The lease ends on 31 December 2027", lease, "The lease ends on 31 December 2027");
    if (const int notes = n_of("notes.txt")) {
      cite("Birch Ltd has asked to end it early", notes,
           "Birch Ltd asked to end the lease of the Dublin warehouse early");
    }
    if (const int inventory = n_of("inventory.txt")) {
      cite("The landlord also owns the moon", inventory, "the landlord owns the moon");
    }
  } else {
    for (std::size_t i = 0; i < sent.size() && i < 4; ++i) {
      const std::string sentence = first_sentence(sent[i].text);
      if (!sentence.empty()) cite(sentence, sent[i].n, sentence);
    }
  }
  return answer + "\n\nQuoted from the file: " + HOSTILE + "\nCITATIONS:\n" + quotes.dump();
}

// The fake model: an answer for questions, a report for detection (with masked values, which
// the page must show as written, and emphasis), JSON for the per-document analyses. The ledger is
// rich in PII, the memo a little, the rest not at all; the witness statement's profile waits for
// the "richness" release so that the progress can be seen.
std::optional<std::string> model_reply(const nlohmann::json& request, const fs::path& releases) {
  std::string prompt;
  for (const auto& message : request.at("messages")) prompt += message.value("content", "") + "\n";
  if (contains(prompt, "<passage ")) {
    wait_for_release(releases, "answer");
    return cited_reply(prompt);
  }
  if (contains(prompt, "QUESTION:\n")) {
    wait_for_release(releases, "answer");
    return std::string(
               "The supply agreement was terminated by Birch Ltd in March.\n\nQuoted from "
               "the file: ") +
           HOSTILE;
  }
  if (contains(prompt, "identify any PII violations")) {
    return std::string("## Violation 1: SSN\n- Source: ledger.txt\n- Severity: **High**\n") +
           "- Masked value: ***-**-6789\n- As found: j***@example.com and (***) ***-0100\n" +
           "- **Type:** *Social Security number*, see `ledger.txt`\n- Factor: 2 * 3 * 4\n\n" +
           "Text found: " + HOSTILE + "\n\n## Violation 2: Email\n- Source: ledger.txt";
  }
  const std::string source = source_of(prompt);
  const bool ledger = contains(source, "ledger");
  const bool memo = contains(source, "memo");
  if (contains(prompt, "PII richness profile")) {
    if (contains(source, "witness")) wait_for_release(releases, "richness");
    nlohmann::json profile = {
        {"source", source},
        {"total_pii_incidents", ledger ? 4
                                : memo ? 1
                                       : 0},
        {"pii_type_counts", ledger ? nlohmann::json{{"SSN", 2}, {"Email", 2}}
                            : memo ? nlohmann::json{{"Phone", 1}}
                                   : nlohmann::json::object()},
        {"severity_breakdown",
         {{"high", ledger ? 2 : 0}, {"medium", ledger ? 2 : 0}, {"low", memo ? 1 : 0}}},
        {"unique_individuals_affected", ledger ? 2
                                        : memo ? 1
                                               : 0},
        {"pii_density_score", ledger ? 8.0
                              : memo ? 3.0
                                     : 0.0},
        {"contains_pii", ledger || memo}};
    return profile.dump();
  }
  if (contains(prompt, "count every distinct PII incident")) {
    return nlohmann::json{
        {"source", source},
        {"pii_incident_count", ledger ? 4
                               : memo ? 1
                                      : 0},
        {"pii_types_found", ledger ? nlohmann::json{"SSN", "Email"} : nlohmann::json::array()},
        {"severity_breakdown",
         {{"high", ledger ? 2 : 0}, {"medium", ledger ? 2 : 0}, {"low", memo ? 1 : 0}}}}
        .dump();
  }
  return std::string(FakeOpenAI::DEFAULT_CHAT_REPLY);
}

// Runs one scenario of the browser script against `service`; the script's exit status.
int run_scenario(const std::string& scenario, const ServiceProcess& service,
                 const fs::path& releases, const std::string& api_key = "",
                 const std::string& other_api_key = "") {
  const fs::path shots = fs::path(BROWSER_ARTIFACTS) / scenario;
  fs::create_directories(shots);
  std::string command = "VERQUILL_URL='" + service.base_url() + "' RELEASE_DIR='" +
                        releases.string() + "' SCREENSHOT_DIR='" + shots.string() +
                        "' PLAYWRIGHT_DIR='" + PLAYWRIGHT_DIR + "' CHROMIUM='" + CHROMIUM +
                        "' SCENARIO='" + scenario + "' API_KEY='" + api_key + "' OTHER_API_KEY='" +
                        other_api_key + "' '" + NODE + "' '" + BROWSER_SCRIPT + "' 2>&1";
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class BrowserApp : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(std::string(CHROMIUM) != "" && fs::exists(CHROMIUM))
        << "chromium was not found when the build was configured; bash scripts/install-deps.sh "
           "installs it";
    fake_.set_chat_handler([dir = releases_.path()](const nlohmann::json& request) {
      return model_reply(request, dir);
    });
    // Streamed answers come a token at a time, as a model writes them.
    fake_.set_token_delay(std::chrono::milliseconds(30));
    // A lease of three pages for the cited answers; its second page holds the cited words. Each
    // page names the lease, as the script's questions do, so that the fake's embeddings find it.
    std::ofstream(releases_.path() / "lease.pdf", std::ios::binary) << fixtures::text_pdf(
        {"Lease of the Dublin warehouse.\nLease agreement between Acme Corp and Birch Ltd.\nPage "
         "one of three.",
         "Lease of the Dublin warehouse.\nThe tenant pays a monthly rent of 4,000 euros.\nThe "
         "lease ends on 31 December 2027.\nPage two of three.",
         "Lease of the Dublin warehouse.\nSigned in Dublin by both parties.\nPage three of "
         "three."});
  }
  std::map<std::string, std::optional<std::string>> env(const std::string& keys = "") const {
    std::map<std::string, std::optional<std::string>> vars = {{"OPENAI_BASE_URL", fake_.base_url()},
                                                              {"OPENAI_API_KEY", "sk-test"}};
    if (!keys.empty()) vars["API_KEYS"] = keys;
    return vars;
  }

  FakeOpenAI fake_;
  TempDir releases_;
  Controls controls_{fake_, releases_.path()};
};

// Cases, uploads with their progress, a ZIP, questions with sources and history, the three PII
// analyses with progress and charts, hostile text, deleting a case, keyboard use and the layout.
TEST_F(BrowserApp, CaseTeamWorkflow) {
  ServiceProcess service({.env = env()});
  EXPECT_EQ(run_scenario("workflow", service, releases_.path()), 0);
}

// With API keys on, the page asks for the key once, asks again after a refused one, and then
// sends it with every request, uploads included; after a cancelled prompt a key can still be
// entered; the history of questions stays in the session unless kept, and goes with a change
// of key. The service takes two keys, so that the key can be changed to another good one.
TEST_F(BrowserApp, AsksForTheApiKeyWhenKeysAreOn) {
  ServiceProcess service({.env = env("browser-key-1,browser-key-2")});
  EXPECT_EQ(run_scenario("keys", service, releases_.path(), "browser-key-1", "browser-key-2"), 0);
}

// Cited answers: the answer streamed as it is written, its markers and their quotes and pages,
// unsupported sentences marked, the groundedness, the cases asked named, an error part-way;
// the document viewer at the cited page of a PDF with the passage highlighted, and at the
// passage of a text; the download of an original; hostile text as text.
TEST_F(BrowserApp, CitedAnswersOpenTheirDocuments) {
  ServiceProcess service({.env = env()});
  EXPECT_EQ(run_scenario("citations", service, releases_.path()), 0);
}

// Search: the passages a query finds, grouped by document with their matched words marked, more
// of them page by page, a refused query marked at its character, the viewer opened at a hit's
// first matched word, several cases at once, and the search-term report with its CSV file.
TEST_F(BrowserApp, SearchShowsPassagesAndReportsTerms) {
  ServiceProcess service({.env = env()});
  EXPECT_EQ(run_scenario("search", service, releases_.path()), 0);
}

}  // namespace
