#pragma once
// Runs the real service binary for a test: a copy of the executable in a temporary directory
// (so its log file lands beside it, as in a packaged run), a temporary HOME, a free port, and
// standard output and error captured in files.
//
// Every suite runs on both storage backends. ctest runs each test twice: as it is (SQLite files
// in the store directory) and as "postgres.<name>", with VERQUILL_TEST_POSTGRES_STATE naming the
// state directory of the PostgreSQL cluster that the whole run shares (postgres/shared_cluster.h).
// There a service whose test does not set STORE_BACKEND itself gets STORE_BACKEND=postgres and a
// DATABASE_URL of that cluster, to a database named after the service's store directory (its
// CHROMA_PERSIST_DIR as the service resolves it): a service started again on the same directory
// finds the same data, and services on different directories never share any.
//
// Thread safety: the free functions may be called from any thread; a ServiceProcess is used by
// one thread at a time.
#include <httplib.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace testsupport {

// A temporary directory removed with everything in it when the object goes.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& file);
void write_file(const std::filesystem::path& file, const std::string& text);
int free_port();

// Polls `condition` until it holds; false when it still does not after a generous bound, which
// only keeps a broken build from hanging: no test depends on how fast anything happens.
bool eventually(const std::function<bool()>& condition);

// "postgres" in the postgres variant of a suite, "sqlite" otherwise.
std::string store_backend();

// In the postgres variant: why there is no shared cluster (the suite then skips every test), or
// std::nullopt. Always std::nullopt in the sqlite variant.
std::optional<std::string> postgres_unavailable_reason();

// In the postgres variant: the shared cluster's URI of its "postgres" database, as the
// superuser. Throws std::runtime_error otherwise.
std::string shared_cluster_url();

// The database that a service on store directory `store_dir` (absolute) uses in the postgres
// variant.
std::string database_name_for(const std::filesystem::path& store_dir);

class ServiceProcess {
 public:
  struct Options {
    // Variables set for the service; a value of std::nullopt removes the variable.
    std::map<std::string, std::optional<std::string>> env{};
    // HOME of the service; a fresh temporary one when empty.
    std::filesystem::path home{};
    // Where the executable is placed; a fresh temporary directory when empty.
    std::filesystem::path install_dir{};
    // Wait until the service answers (false: the test expects start-up to fail).
    bool wait_ready = true;
  };

  ServiceProcess();
  explicit ServiceProcess(Options options);
  ~ServiceProcess();
  ServiceProcess(const ServiceProcess&) = delete;
  ServiceProcess& operator=(const ServiceProcess&) = delete;

  int port() const { return port_; }
  pid_t pid() const { return pid_; }
  std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  httplib::Client client() const;
  const std::filesystem::path& home() const { return home_; }
  const std::filesystem::path& install_dir() const { return install_dir_; }
  std::filesystem::path log_path() const { return install_dir_ / "verquill.log"; }
  // The store directory as the service resolves CHROMA_PERSIST_DIR (absolute).
  const std::filesystem::path& store_dir() const { return store_dir_; }

  std::string stdout_text() const;
  std::string stderr_text() const;
  std::string log_text() const;

  // Waits for the process to end by itself; its exit status, or nullopt on time-out.
  std::optional<int> wait_exit(std::chrono::milliseconds timeout = std::chrono::seconds(20));
  // Asks the service to stop (SIGTERM) and waits; kills it if it does not stop in time.
  int stop();
  // Sends `sig` to the service without waiting.
  void signal(int sig);
  bool running();

 private:
  TempDir scratch_;
  std::filesystem::path home_;
  std::filesystem::path install_dir_;
  std::filesystem::path store_dir_;
  int port_ = 0;
  pid_t pid_ = -1;
  std::optional<int> exit_status_;
};

}  // namespace testsupport
