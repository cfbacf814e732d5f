// The storage backend a test's service runs on: the settings of the backend never leak in from
// the environment of the test run, and in the postgres variant each store directory has a
// database of the shared cluster to itself, the same one each time a service starts on it.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "postgres/connection.h"
#include "postgres/shared_cluster.h"
#include "service/service_process.h"

namespace {

namespace fs = std::filesystem;
using platform::postgres::Connection;
using ::testing::HasSubstr;
using ::testing::Not;
using testsupport::ServiceProcess;
using testsupport::TempDir;
using Env = std::map<std::string, std::optional<std::string>>;

// The environment the service process runs with.
std::map<std::string, std::string> environment_of(const ServiceProcess& svc) {
  const std::string text =
      testsupport::read_file("/proc/" + std::to_string(svc.pid()) + "/environ");
  std::map<std::string, std::string> env;
  for (std::size_t begin = 0; begin < text.size();) {
    std::size_t end = text.find('\0', begin);
    if (end == std::string::npos) end = text.size();
    const std::string entry = text.substr(begin, end - begin);
    if (const auto eq = entry.find('='); eq != std::string::npos) {
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    begin = end + 1;
  }
  return env;
}

std::optional<std::string> setting(const ServiceProcess& svc, const std::string& key) {
  const auto env = environment_of(svc);
  const auto it = env.find(key);
  return it == env.end() ? std::nullopt : std::optional(it->second);
}

// Sets variables of this process for one test, as the shell running the tests might have.
class InheritedEnvironment {
 public:
  explicit InheritedEnvironment(const std::map<std::string, std::string>& vars) {
    for (const auto& [key, value] : vars) {
      const char* old = std::getenv(key.c_str());
      saved_[key] = old ? std::optional<std::string>(old) : std::nullopt;
      ::setenv(key.c_str(), value.c_str(), 1);
    }
  }
  ~InheritedEnvironment() {
    for (const auto& [key, value] : saved_) {
      if (value) {
        ::setenv(key.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(key.c_str());
      }
    }
  }
  InheritedEnvironment(const InheritedEnvironment&) = delete;
  InheritedEnvironment& operator=(const InheritedEnvironment&) = delete;

 private:
  std::map<std::string, std::optional<std::string>> saved_;
};

TEST(StoreBackend, BackendSettingsOfTheTestRunNeverReachTheService) {
  const InheritedEnvironment inherited({{"STORE_BACKEND", "elsewhere"},
                                        {"DATABASE_URL", "postgresql://nowhere/db"},
                                        {"DATABASE_READ_URLS", "postgresql://nowhere/replica"},
                                        {"DATABASE_CONNECT_TIMEOUT_SECONDS", "1"},
                                        {"DATABASE_STATEMENT_TIMEOUT_SECONDS", "1"}});
  ServiceProcess svc;
  EXPECT_EQ(setting(svc, "DATABASE_READ_URLS"), std::nullopt);
  EXPECT_EQ(setting(svc, "DATABASE_CONNECT_TIMEOUT_SECONDS"), std::nullopt);
  EXPECT_EQ(setting(svc, "DATABASE_STATEMENT_TIMEOUT_SECONDS"), std::nullopt);
  if (testsupport::store_backend() == "postgres") {
    EXPECT_EQ(setting(svc, "STORE_BACKEND"), "postgres");
    EXPECT_NE(setting(svc, "DATABASE_URL"), "postgresql://nowhere/db");
  } else {
    EXPECT_EQ(setting(svc, "STORE_BACKEND"), std::nullopt);
    EXPECT_EQ(setting(svc, "DATABASE_URL"), std::nullopt);
  }
}

TEST(StoreBackend, ABackendTheTestChoosesIsKept) {
  ServiceProcess svc({.env = {{"STORE_BACKEND", "sqlite"}}});
  EXPECT_EQ(setting(svc, "STORE_BACKEND"), "sqlite");
  EXPECT_EQ(setting(svc, "DATABASE_URL"), std::nullopt);
}

class PostgresVariant : public ::testing::Test {
 protected:
  void SetUp() override {
    if (testsupport::store_backend() != "postgres") {
      GTEST_SKIP() << "only the postgres variant gives services databases";
    }
  }
};

// Where the service keeps its data, however the test gives it.
TEST_F(PostgresVariant, EachStoreDirectoryHasADatabaseOfItsOwnFoundAgainOnRestart) {
  TempDir scratch;
  struct Case {
    std::string name;
    Env env;
    fs::path expected_store;  // empty: below HOME
    std::string dotenv = {};  // the .env file's text, when there is one
  };
  // Built step by step: GCC 12 warns falsely about `"x" + string + "y"` here.
  const auto path_text = [&](const char* name) { return (scratch.path() / name).string(); };
  std::string padded = " ";
  padded += path_text("blank");
  padded += " ";
  const auto dotenv_line = [&](const char* name) {
    std::string line = "CHROMA_PERSIST_DIR=";
    line += path_text(name);
    line += "\n";
    return line;
  };
  const std::vector<Case> cases = {
      {"default below HOME", {}, {}},
      {"absolute",
       {{"CHROMA_PERSIST_DIR", (scratch.path() / "abs").string()}},
       scratch.path() / "abs"},
      {"absolute with blanks around it",
       {{"CHROMA_PERSIST_DIR", padded}},
       scratch.path() / "blank"},
      {"with a final slash",
       {{"CHROMA_PERSIST_DIR", path_text("slash") + "/"}},
       scratch.path() / "slash"},
      {"relative to the executable's directory",
       {{"CHROMA_PERSIST_DIR", "rel/data"}},
       scratch.path() / "install/rel/data"},
      {"from the .env file", {}, scratch.path() / "from-file", dotenv_line("from-file")},
      {"the environment over the .env file",
       {{"CHROMA_PERSIST_DIR", (scratch.path() / "from-env").string()}},
       scratch.path() / "from-env",
       dotenv_line("not-this")},
  };
  const std::string admin_url = testsupport::shared_cluster_url();
  std::map<std::string, std::string> seen;  // database url -> case
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir home;
    if (!c.dotenv.empty()) testsupport::write_file(home.path() / ".halvane/.env", c.dotenv);
    const ServiceProcess::Options options{
        .env = c.env, .home = home.path(), .install_dir = scratch.path() / "install"};
    std::optional<std::string> first_url;
    {
      ServiceProcess svc(options);
      const fs::path expected =
          c.expected_store.empty() ? home.path() / ".halvane/chroma_data" : c.expected_store;
      EXPECT_EQ(svc.store_dir(), expected);
      first_url = setting(svc, "DATABASE_URL");
      ASSERT_TRUE(first_url);
      EXPECT_EQ(*first_url, testsupport::database_url(
                                admin_url, testsupport::database_name_for(svc.store_dir())));
      Connection db(*first_url);  // the database exists
      EXPECT_EQ(db.execute("SELECT current_database()").get_text(0, 0),
                testsupport::database_name_for(svc.store_dir()));
    }
    ServiceProcess again(options);
    EXPECT_EQ(setting(again, "DATABASE_URL"), first_url);
    EXPECT_TRUE(seen.emplace(*first_url, c.name).second) << "shared with " << seen[*first_url];
  }
}

TEST(StoreBackend, BadSettingsAndAnUnreachableDatabaseStopStartUpWithAMessage) {
  struct Case {
    std::string what;
    std::optional<std::string> backend, url;
    std::string message;
    Env more = {};
  };
  const std::string url = "postgresql://verquill@127.0.0.1:1/verquill";
  const std::vector<Case> cases = {
      {"unknown backend", "mongodb", std::nullopt,
       "Configuration error: Invalid value for STORE_BACKEND: mongodb (expected sqlite or "
       "postgres)"},
      {"postgres without a URL", "postgres", std::nullopt,
       "Configuration error: DATABASE_URL is required when STORE_BACKEND is postgres"},
      {"nothing listens there", "postgres",
       "postgresql://verquill:s3cret-pw@127.0.0.1:1/verquill?connect_timeout=2",
       "Start-up failed: database unavailable (connecting)"},
      {"no time to connect",
       "postgres",
       url,
       "Configuration error: Invalid value for DATABASE_CONNECT_TIMEOUT_SECONDS: 0 (expected at "
       "least 1)",
       {{"DATABASE_CONNECT_TIMEOUT_SECONDS", "0"}}},
      {"a statement timeout that is not a number",
       "postgres",
       url,
       "Configuration error: Invalid integer value for DATABASE_STATEMENT_TIMEOUT_SECONDS: '5s' "
       "(expected a whole decimal number)",
       {{"DATABASE_STATEMENT_TIMEOUT_SECONDS", "5s"}}},
      {"a statement timeout past what the server takes",
       "postgres",
       url,
       "Configuration error: Invalid value for DATABASE_STATEMENT_TIMEOUT_SECONDS: 2147484 "
       "(expected at most 2147483)",
       {{"DATABASE_STATEMENT_TIMEOUT_SECONDS", "2147484"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Env env = c.more;
    env.insert({{"STORE_BACKEND", c.backend}, {"DATABASE_URL", c.url}});
    ServiceProcess bad({.env = std::move(env), .wait_ready = false});
    const auto exit = bad.wait_exit();
    ASSERT_TRUE(exit);
    EXPECT_EQ(*exit, 1);
    EXPECT_THAT(bad.stderr_text(), HasSubstr(c.message));
    for (const auto& text : {bad.stderr_text(), bad.stdout_text(), bad.log_text()}) {
      EXPECT_THAT(text, Not(HasSubstr("s3cret-pw")));
    }
  }
}

}  // namespace
