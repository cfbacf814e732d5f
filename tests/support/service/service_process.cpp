/*
 * Runs a service binary as a child process for tests and supplies the file, port, polling and
 * database-name helpers around it. The ServiceProcess constructor does most of the work: it places
 * the executable, builds the environment, works out the store directory, and on the postgres
 * variant creates the database named after that directory. It then forks, and unless told not to
 * wait it polls the child's captured output until the service answers. Later calls share the pid
 * and the stored exit status, which running() fills in when it reaps the child; waiting,
 * signalling and stopping all go through it.
 */
#include "service/service_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

#include "dotenv/dotenv.h"
#include "postgres/shared_cluster.h"
#include "postgres/test_cluster.h"

extern char** environ;

namespace testsupport {
namespace fs = std::filesystem;

TempDir::TempDir() {
  // mkdtemp replaces the six X characters in place, so it needs a writable buffer, and the same
  // string holds the real path afterwards.
  std::string pattern = (fs::temp_directory_path() / "verquill-test-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  path_ = pattern;
}

TempDir::~TempDir() {
  // With an error_code, remove_all reports a failed removal there instead of throwing out of a
  // destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string read_file(const fs::path& file) {
  // A file that does not exist reads as an empty string, not an error. The constructor relies on
  // this when it polls output files the child may not have created yet, and when HOME has no .env.
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_file(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream out(file, std::ios::binary);
  out << text;
}

namespace {

// The low end of the ports the system hands out to outgoing connections.
int ephemeral_low() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 0;
  // Falls back to 32768 where the proc file is absent or does not start with a number.
  return in >> low ? low : 32768;
}

bool can_bind(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // Binding on all addresses also rejects a port that is taken on just one local IPv4 address. The
  // port is free again on return, so the answer is only a hint.
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(fd);
  return ok;
}

}  // namespace

int free_port() {
  // A port the system picked for us (bind to port 0) is one of those it also gives outgoing
  // connections, and one of the many connections that tests open can take it before the
  // service binds it. Ports below that range are never handed out so: one is drawn at random
  // there (each test process draws apart) and kept when it can be bound.
  const int low = ephemeral_low();
  // The margin leaves at least 2001 candidates. With low at 32768 the draw covers 10000 to 32767.
  if (low > 12000) {
    // The generator is shared by all threads of the process and changes with each draw, so the
    // lock covers the whole search.
    static std::mutex mutex;
    static std::mt19937 pick(static_cast<unsigned>(::getpid()) ^ std::random_device{}());
    std::lock_guard lock(mutex);
    std::uniform_int_distribution<int> port(10000, low - 1);
    for (int attempt = 0; attempt < 200; ++attempt) {
      const int candidate = port(pick);
      if (can_bind(candidate)) return candidate;
    }
  }
  // Reached when the range starts too low or 200 draws found nothing: the system picks the port,
  // and getsockname tells which one.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  const int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

bool eventually(const std::function<bool()>& condition) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // The condition is tested before the clock, so it runs at least once. The bound is checked only
  // between calls and does not interrupt a slow condition.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

namespace {

std::optional<fs::path> postgres_state_dir() {
  const char* dir = std::getenv("VERQUILL_TEST_POSTGRES_STATE");
  // An empty variable counts as unset, which means the sqlite variant.
  if (dir == nullptr || *dir == '\0') return std::nullopt;
  return fs::path(dir);
}

std::string trimmed(const std::string& text) {
  std::size_t begin = 0;
  // Text between begin and end is kept: "  a b " has size 6, begin moves to 2 and end to 5, giving
  // "a b". Text of spaces alone ends with begin equal to end and gives an empty string.
  std::size_t end = text.size();
  while (begin < end && std::isspace(static_cast<unsigned char>(text[begin]))) ++begin;
  while (end > begin && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
  return text.substr(begin, end - begin);
}

// CHROMA_PERSIST_DIR as the service resolves it from its environment `env`, the .env file of its
// HOME (which the environment overrides), its working directory `cwd` and the directory of its
// executable `install_dir`.
fs::path resolve_store_dir(const std::map<std::string, std::string>& env, const fs::path& cwd,
                           const fs::path& install_dir) {
  const auto home_it = env.find("HOME");
  const fs::path home =
      home_it != env.end() && !home_it->second.empty() ? fs::path(home_it->second) : cwd;
  const fs::path config_dir = fs::absolute(home) / ".halvane";
  std::string setting;
  // A variable that is present wins even when its value is empty; the .env file is then not read
  // and the default directory applies.
  if (const auto it = env.find("CHROMA_PERSIST_DIR"); it != env.end()) {
    setting = it->second;
  } else {
    for (const auto& [key, value] : platform::dotenv::parse(read_file(config_dir / ".env"))) {
      // There is no break, so if parse yields the key more than once the last value counts.
      if (key == "CHROMA_PERSIST_DIR") setting = value;
    }
  }
  setting = trimmed(setting);
  fs::path dir;
  if (setting.empty()) {
    dir = config_dir / "chroma_data";
  } else if (setting.front() == '/') {
    dir = setting;
  } else {
    std::error_code ec;
    // Resolves symbolic links in the part of the path that exists; on an error the plain absolute
    // path serves as the base.
    const fs::path base = fs::weakly_canonical(install_dir, ec);
    dir = (ec ? fs::absolute(install_dir) : base) / setting;
  }
  // The database name is a hash of this path, so spellings must agree: "/a/b/../c/" becomes
  // "/a/c/", which has no filename, and then "/a/c". The root itself is kept as it is.
  dir = dir.lexically_normal();
  return dir.has_filename() || dir == dir.root_path() ? dir : dir.parent_path();  // no final '/'
}

}  // namespace

std::string store_backend() {
  return postgres_state_dir() ? "postgres" : "sqlite";
}

std::optional<std::string> postgres_unavailable_reason() {
  const auto state = postgres_state_dir();
  if (!state) return std::nullopt;
  return read_shared_cluster(*state).unavailable;
}

std::string shared_cluster_url() {
  const auto state = postgres_state_dir();
  if (!state) throw std::runtime_error("not the postgres variant: there is no shared cluster");
  const SharedCluster cluster = read_shared_cluster(*state);
  if (cluster.unavailable) {
    throw std::runtime_error("no shared PostgreSQL test cluster: " + *cluster.unavailable);
  }
  return cluster.url;
}

std::string database_name_for(const fs::path& store_dir) {
  // 64-bit FNV-1a: the same directory gives the same name in every process.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  // Bytes are taken as unsigned so that one above 127 is not sign-extended into the upper bits of
  // the hash.
  for (const unsigned char c : store_dir.lexically_normal().string()) {
    hash = (hash ^ c) * 0x100000001b3ULL;
  }
  // The name takes 19 bytes: "t_", 16 hex digits and the terminating zero.
  char name[24];
  std::snprintf(name, sizeof name, "t_%016llx", static_cast<unsigned long long>(hash));
  return name;
}

ServiceProcess::ServiceProcess() : ServiceProcess(Options{}) {}

ServiceProcess::ServiceProcess(Options options) {
  // Directories given by the caller lie outside scratch_ and outlive this object, so a second
  // ServiceProcess can start on the same data.
  home_ = options.home.empty() ? scratch_.path() / "home" : options.home;
  install_dir_ = options.install_dir.empty() ? scratch_.path() / "app" : options.install_dir;
  fs::create_directories(install_dir_);
  std::error_code ec;
  if (options.home.empty()) fs::create_directories(home_);

  // VERQUILL_SERVICE_BINARY runs another build of the service (a benchmark comparing two
  // versions in one run); the one built with the tests otherwise.
  const char* other_binary = std::getenv("VERQUILL_SERVICE_BINARY");
  const fs::path binary = other_binary && *other_binary ? fs::path(other_binary) : VERQUILL_BINARY;
  const fs::path exe = install_dir_ / "verquill";
  // An executable already in place is reused, as when a test starts the service again in the same
  // install directory.
  if (!fs::exists(exe)) {
    // A hard link is quick but cannot cross file systems; the copy covers that case and throws if
    // it fails too.
    fs::create_hard_link(binary, exe, ec);
    if (ec) fs::copy_file(binary, exe);
  }

  // The environment: ours, without the service's own settings, then the test's.
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    // Splits at the first '=', so values may contain more of them.
    const auto eq = kv.find('=');
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  // Settings from the developer's shell or the CI machine would otherwise change what the tests
  // see.
  for (const char* key : {"OPENAI_API_KEY",
                          "OPENAI_BASE_URL",
                          "OPENAI_ORG_ID",
                          "OPENAI_PROJECT_ID",
                          "CHROMA_PERSIST_DIR",
                          "LLM_MODEL",
                          "CHROMA_EMBED_MODEL",
                          "TOP_K",
                          "CHUNK_SIZE",
                          "CHUNK_OVERLAP",
                          "PORT",
                          "VERQUILL_VERSION",
                          "MAX_REQUEST_BODY_BYTES",
                          "LONG_REQUEST_WORKERS",
                          "HTTP_MAX_THREADS",
                          "HTTP_HEAD_TIMEOUT_SECONDS",
                          "HTTP_MAX_HEAD_BYTES",
                          "HTTP_MAX_CONNECTIONS_PER_CLIENT",
                          "HOST",
                          "API_KEYS",
                          "API_KEYS_FILE",
                          "CORS_ALLOW_ORIGINS",
                          "OPENAI_MAX_RESPONSE_BYTES",
                          "OPENAI_MAX_CONCURRENCY",
                          "MAX_ID_LENGTH",
                          "ZIP_MAX_TOTAL_BYTES",
                          "ZIP_MAX_ENTRIES",
                          "ZIP_MAX_COMPRESSION_RATIO",
                          "ZIP_MAX_CHUNKS",
                          "VECTOR_CACHE_BYTES",
                          "JOB_WORKERS",
                          "JOB_QUEUE_LIMIT",
                          "JOB_STALE_SECONDS",
                          "SHUTDOWN_GRACE_SECONDS",
                          "OCR_ENABLED",
                          "OCR_LANGUAGES",
                          "EXTRACT_MAX_PAGES",
                          "EXTRACT_MAX_TEXT_BYTES",
                          "EXTRACT_TIMEOUT_SECONDS",
                          "EXTRACT_MAX_DEPTH",
                          "EXTRACT_WORKERS",
                          "EXTRACT_MAX_MEMORY_BYTES",
                          "STORE_BACKEND",
                          "DATABASE_URL",
                          "DATABASE_READ_URLS",
                          "DATABASE_CONNECT_TIMEOUT_SECONDS",
                          "DATABASE_STATEMENT_TIMEOUT_SECONDS",
                          "HTTP_PROXY",
                          "HTTPS_PROXY",
                          "http_proxy",
                          "https_proxy",
                          "ALL_PROXY"}) {
    env.erase(key);
  }
  env["HOME"] = home_.string();
  // Set before the test's variables are applied, so that a test can override or remove PORT.
  port_ = free_port();
  env["PORT"] = std::to_string(port_);
  for (const auto& [k, v] : options.env) {
    if (v) {
      env[k] = *v;
    } else {
      env.erase(k);
    }
  }
  const std::string cwd = scratch_.path().string();
  // Must follow the test's variables, since HOME and CHROMA_PERSIST_DIR are looked up in the
  // finished map.
  store_dir_ = resolve_store_dir(env, cwd, install_dir_);
  // Presence of the key decides, so a test that removes STORE_BACKEND with nullopt also opts out.
  // Otherwise a DATABASE_URL from the test is overwritten below.
  if (store_backend() == "postgres" && !options.env.contains("STORE_BACKEND")) {
    const std::string admin_url = shared_cluster_url();
    const std::string dbname = database_name_for(store_dir_);
    create_database_if_missing(admin_url, dbname);
    env["STORE_BACKEND"] = "postgres";
    env["DATABASE_URL"] = database_url(admin_url, dbname);
  }
  if (auto it = env.find("PORT"); it != env.end()) {
    try {
      // Text that is not a number leaves port_ at the drawn value, while the service still
      // receives the text as given.
      port_ = std::stoi(it->second);
    } catch (...) {
    }
  }

  // A port drawn here may be drawn by a test in another process at the same moment: the
  // service that loses the race cannot listen, and the other's answers must not pass for its
  // own. So the service is ready once its own log says it listens and the port answers; one that
  // could not listen on a port drawn here starts again on another.
  const bool port_drawn_here = !options.env.contains("PORT");
  // Attempts run from 0 to 5, so a service that keeps losing its port is started at most six
  // times.
  for (int attempt = 0;; ++attempt) {
    if (port_drawn_here) env["PORT"] = std::to_string(port_);
    // envp points into these strings, so all of them are added before the first pointer is taken;
    // growing the vector later could move them. Everything is built before the fork because
    // allocating in the child is not async-signal-safe.
    std::vector<std::string> env_strings;
    for (const auto& [k, v] : env) env_strings.push_back(k + "=" + v);
    std::vector<char*> envp;
    for (auto& s : env_strings) envp.push_back(s.data());
    envp.push_back(nullptr);

    const std::string out_path = (scratch_.path() / "stdout.txt").string();
    const std::string err_path = (scratch_.path() / "stderr.txt").string();
    const std::string exe_path = exe.string();
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (out < 0 || err < 0 || ::dup2(out, 1) < 0 || ::dup2(err, 2) < 0 ||
          ::chdir(cwd.c_str()) != 0) {
        // _exit leaves without running the exit handlers or flushing the stdio buffers inherited
        // from the test process.
        _exit(127);
      }
      char* argv[] = {const_cast<char*>(exe_path.c_str()), nullptr};
      ::execve(exe_path.c_str(), argv, envp.data());
      _exit(127);
    }
    if (pid_ < 0) throw std::runtime_error("fork failed");

    // The caller follows the start itself, for example with wait_exit; no retry on another port
    // happens here.
    if (!options.wait_ready) return;
    // The trailing " (" ends the number: for port 1234, ":1234 (" does not match a line with
    // ":12345 (".
    const std::string listening = ":" + std::to_string(port_) + " (";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    bool lost_the_port = false;
    while (std::chrono::steady_clock::now() < deadline) {
      if (!running()) {
        const std::string err = stderr_text();
        // Only a lost race for a drawn port is retried. A port chosen by the test, or any other
        // early exit, is reported with the captured output.
        if (port_drawn_here && attempt < 5 &&
            err.find("Address already in use") != std::string::npos) {
          lost_the_port = true;
          break;
        }
        throw std::runtime_error("the service exited during start-up; stderr: " + err +
                                 "\nstdout: " + stdout_text());
      }
      const std::string said = stderr_text() + stdout_text();
      if (said.find("Listening on http://") != std::string::npos &&
          said.find(listening) != std::string::npos) {
        httplib::Client c("127.0.0.1", port_);
        c.set_connection_timeout(std::chrono::milliseconds(200));
        if (auto res = c.Get("/api/version"); res && res->status == 200) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!lost_the_port) throw std::runtime_error("the service did not answer in time");
    // The status belongs to the child that just ended; if kept, running() would report the next
    // one as ended at once.
    exit_status_.reset();
    port_ = free_port();
  }
}

ServiceProcess::~ServiceProcess() {
  // Runs before the members are destroyed, so the service is stopped before scratch_ removes its
  // directory.
  if (pid_ > 0 && !exit_status_) stop();
}

httplib::Client ServiceProcess::client() const {
  httplib::Client c("127.0.0.1", port_);
  c.set_read_timeout(std::chrono::seconds(120));
  c.set_write_timeout(std::chrono::seconds(120));
  return c;
}

std::string ServiceProcess::stdout_text() const {
  return read_file(scratch_.path() / "stdout.txt");
}
std::string ServiceProcess::stderr_text() const {
  return read_file(scratch_.path() / "stderr.txt");
}
std::string ServiceProcess::log_text() const {
  return read_file(log_path());
}

bool ServiceProcess::running() {
  // waitpid can collect a child only once, so the stored status answers every later call.
  if (exit_status_) return false;
  int status = 0;
  const pid_t r = ::waitpid(pid_, &status, WNOHANG);
  if (r == pid_) {
    // A death by signal is encoded as shells do it: SIGKILL, number 9, gives 137.
    exit_status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return false;
  }
  return true;
}

std::optional<int> ServiceProcess::wait_exit(std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (running()) {
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return exit_status_;
}

void ServiceProcess::signal(int sig) {
  // Checking first avoids signalling a pid that has been reaped and that the system may have given
  // to another process.
  if (running()) ::kill(pid_, sig);
}

int ServiceProcess::stop() {
  if (running()) {
    ::kill(pid_, SIGTERM);
    // SIGTERM gets 20 seconds; after SIGKILL the second wait is there to reap the child and record
    // its status.
    if (!wait_exit(std::chrono::seconds(20))) {
      ::kill(pid_, SIGKILL);
      wait_exit(std::chrono::seconds(5));
    }
  }
  // Calling stop again returns the same stored status; -1 means that no exit status was collected.
  return exit_status_.value_or(-1);
}

}  // namespace testsupport
