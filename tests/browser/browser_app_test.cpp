// The web application in a real browser: Debian's chromium, driven by playwright-core from
// app.test.mjs, against the real service binary and the fake OpenAI server. This driver starts
// both, scripts the fake model's replies by prompt, and runs one scenario of the script per test.
//
// Steps that the script must see under way (the running question, the analysis in progress) are
// held by the fake until the script creates a release file; the script holds the embedding of an
// archive's documents by closing the fake's gate (GateControl). Nothing depends on timing.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <regex>
#include <stop_token>
#include <string>
#include <thread>

#include "fake_openai/fake_openai.h"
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

// Lets the script close and open the fake's gate: it creates "gate-close" or "gate-open" in the
// release directory, and the file is removed once the gate is set that way.
class GateControl {
 public:
  GateControl(FakeOpenAI& fake, fs::path dir)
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
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
          }
          fake.open_gate();
        }) {}

 private:
  std::jthread thread_;
};

// The fake model: an answer for questions, a report for detection (with masked values, which
// the page must show as written, and emphasis), JSON for the per-document analyses. The ledger is
// rich in PII, the memo a little, the rest not at all; the witness statement's profile waits for
// the "richness" release so that the progress can be seen.
std::optional<std::string> model_reply(const nlohmann::json& request, const fs::path& releases) {
  std::string prompt;
  for (const auto& message : request.at("messages")) prompt += message.value("content", "") + "\n";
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
  }
  std::map<std::string, std::optional<std::string>> env(const std::string& keys = "") const {
    std::map<std::string, std::optional<std::string>> vars = {{"OPENAI_BASE_URL", fake_.base_url()},
                                                              {"OPENAI_API_KEY", "sk-test"}};
    if (!keys.empty()) vars["API_KEYS"] = keys;
    return vars;
  }

  FakeOpenAI fake_;
  TempDir releases_;
  GateControl gate_{fake_, releases_.path()};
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

}  // namespace
