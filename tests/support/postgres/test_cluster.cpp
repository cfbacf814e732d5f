#include "postgres/test_cluster.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

namespace testsupport {
namespace fs = std::filesystem;
namespace {

constexpr const char* DEFAULT_BINDIR = "/usr/lib/postgresql/15/bin";
constexpr const char* SERVER_USER = "postgres";
constexpr auto GENEROUS = std::chrono::seconds(60);  // only keeps a broken setup from hanging

fs::path bindir() {
  const char* override_dir = std::getenv("VERQUILL_PG_BINDIR");
  return override_dir != nullptr && *override_dir != '\0' ? fs::path(override_dir)
                                                          : fs::path(DEFAULT_BINDIR);
}

bool as_root() {
  return ::geteuid() == 0;
}

std::string read_text(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void append_text(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::app);
  out << text;
  if (!out) throw std::runtime_error("cannot write " + file.string());
}

std::string tail(const std::string& text, std::size_t n = 4000) {
  return text.size() <= n ? text : "..." + text.substr(text.size() - n);
}

// A TCP port on 127.0.0.1 below the kernel's ephemeral range, free at the time of asking.
int pick_port() {
  static std::mt19937 rng(std::random_device{}());
  std::uniform_int_distribution<int> ports(20000, 32767);
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int port = ports(rng);
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) continue;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool free = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (free) return port;
  }
  throw std::runtime_error("no free TCP port found for a PostgreSQL test cluster");
}

bool process_gone(pid_t pid) {
  if (::kill(pid, 0) != 0) return errno == ESRCH;
  // A zombie left to a parent that does not reap it is gone too.
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
}

// The live processes working in `dir` (every server process does in its data directory).
std::vector<pid_t> pids_in(const fs::path& dir) {
  std::vector<pid_t> pids;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_error;
    const fs::path cwd = fs::read_symlink(entry.path() / "cwd", link_error);
    if (!link_error && cwd == dir && !process_gone(std::stoi(name))) {
      pids.push_back(std::stoi(name));
    }
  }
  return pids;
}

bool processes_in(const fs::path& dir) {
  return !pids_in(dir).empty();
}

// Stopped by a signal (or gone, which will not run again either).
bool process_stopped(pid_t pid) {
  const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
  const auto close = stat.rfind(')');
  if (close == std::string::npos || close + 2 >= stat.size()) return true;
  const char state = stat[close + 2];
  return state == 'T' || state == 'Z' || state == 'X';
}

// Lets every process working in `dir` run again (a frozen cluster cannot be stopped).
void continue_processes_in(const fs::path& dir) {
  for (const pid_t pid : pids_in(dir)) ::kill(pid, SIGCONT);
}

bool eventually(const std::function<bool()>& condition) {
  const auto give_up = std::chrono::steady_clock::now() + GENEROUS;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// Runs a PostgreSQL program in `dir` (as the server user when we are root); returns its exit
// status. Its output goes to the commands' log in `dir`.
int run_program(const fs::path& dir, const std::string& program,
                const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  if (as_root()) argv = {"runuser", "-u", SERVER_USER, "--"};
  argv.push_back((bindir() / program).string());
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> c_argv;
  for (auto& a : argv) c_argv.push_back(a.data());
  c_argv.push_back(nullptr);

  const std::string output = (dir / "commands.log").string();
  const pid_t child = ::fork();
  if (child < 0) throw std::runtime_error("fork failed");
  if (child == 0) {
    // Only async-signal-safe calls from here on.
    const int out = ::open(output.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    const int in = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (out < 0 || in < 0) ::_exit(126);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(out, 2);
    // The server user may not enter the caller's working directory.
    if (::chdir(dir.c_str()) != 0) ::_exit(126);
    for (const char* name : {"PGDATA", "PGHOST", "PGHOSTADDR", "PGPORT", "PGUSER", "PGDATABASE",
                             "PGPASSWORD", "PGOPTIONS", "PGSERVICE"}) {
      ::unsetenv(name);
    }
    ::execvp(c_argv[0], c_argv.data());
    ::_exit(127);
  }
  int status = 0;
  while (::waitpid(child, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waitpid failed");
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

constexpr const char* DIRECTORY_PREFIX = "verquill-pg-";

// A temporary directory for a cluster, owned by the server user.
fs::path make_cluster_directory() {
  std::string pattern =
      (fs::temp_directory_path() / (std::string(DIRECTORY_PREFIX) + "XXXXXX")).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("cannot create a temporary directory: " +
                             std::string(std::strerror(errno)));
  }
  if (as_root()) {
    const passwd* user = ::getpwnam(SERVER_USER);
    if (user == nullptr || ::chown(pattern.c_str(), user->pw_uid, user->pw_gid) != 0) {
      std::error_code ec;
      fs::remove(pattern, ec);
      throw std::runtime_error("cannot hand " + pattern + " to the " + SERVER_USER + " user");
    }
  }
  return pattern;
}

// Hands a copied tree to the server user (when we are root, the copy is root's).
void give_to_server_user(const fs::path& tree) {
  if (!as_root()) return;
  const passwd* user = ::getpwnam(SERVER_USER);
  if (user == nullptr) throw std::runtime_error("no postgres user");
  const auto give = [&](const fs::path& p) {
    if (::lchown(p.c_str(), user->pw_uid, user->pw_gid) != 0) {
      throw std::runtime_error("cannot hand " + p.string() + " to the postgres user");
    }
  };
  give(tree);
  for (const auto& entry : fs::recursive_directory_iterator(tree)) give(entry.path());
}

// What every new cluster has on top of initdb's defaults.
constexpr const char* SETTINGS =
    "\n# Throwaway test cluster\n"
    "listen_addresses = '127.0.0.1'\n"
    "wal_level = replica\n"
    "max_wal_senders = 8\n"
    "wal_keep_size = '64MB'\n"
    "hot_standby = on\n"
    "fsync = off\n"
    "max_connections = 50\n"
    "shared_buffers = '32MB'\n";
// Trust local connections only: the Unix socket and loopback, replication included.
constexpr const char* HBA =
    "local all all trust\n"
    "host all all 127.0.0.1/32 trust\n"
    "local replication all trust\n"
    "host replication all 127.0.0.1/32 trust\n";

// Creates a configured data directory at `data` (inside `dir`, which the server user owns).
void init_data_directory(const fs::path& dir, const fs::path& data) {
  const int status =
      run_program(dir, "initdb",
                  {"-D", data.string(), "-U", SERVER_USER, "-E", "UTF8", "--locale=C.UTF-8",
                   "--auth=trust", "--no-sync", "--no-instructions"});
  if (status != 0) {
    throw std::runtime_error("initdb failed with status " + std::to_string(status) + ":\n" +
                             tail(read_text(dir / "commands.log")));
  }
  append_text(data / "postgresql.conf", SETTINGS);
  std::ofstream hba(data / "pg_hba.conf", std::ios::trunc);
  hba << HBA;
  if (!hba) throw std::runtime_error("cannot write pg_hba.conf");
}

// initdb is most of what starting a new cluster costs, and its result is always the same: it
// runs once per build and server version, into a template data directory that new clusters
// copy. std::nullopt when there is no place for the template (each cluster then runs initdb).
std::optional<fs::path> template_data_directory() {
#ifdef VERQUILL_PG_TEMPLATE_CACHE
  std::error_code ec;
  const fs::path postgres = bindir() / "postgres";
  const auto stamp = fs::last_write_time(postgres, ec).time_since_epoch().count();
  const std::string key = std::string(SETTINGS) + HBA + postgres.string() + " " +
                          std::to_string(fs::file_size(postgres, ec)) + " " + std::to_string(stamp);
  char name[32];
  std::snprintf(name, sizeof name, "data-%016zx", std::hash<std::string>{}(key));
  const fs::path cache = fs::path(VERQUILL_PG_TEMPLATE_CACHE) / name;
  if (fs::exists(cache / "PG_VERSION", ec)) return cache;
  try {
    // Made aside and renamed into place, so that a concurrent test process sees either no
    // template or a whole one (when two make it at once, the first rename wins).
    const fs::path work = make_cluster_directory();
    struct Cleanup {
      fs::path path;
      ~Cleanup() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
      }
    } cleanup{work};
    init_data_directory(work, work / "data");
    fs::create_directories(cache.parent_path());
    const fs::path staged = cache.string() + ".tmp-" + std::to_string(::getpid());
    fs::remove_all(staged, ec);
    fs::copy(work / "data", staged, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::rename(staged, cache, ec);
    if (ec) fs::remove_all(staged, ec);
    if (fs::exists(cache / "PG_VERSION", ec)) return cache;
  } catch (const std::exception&) {
    // No template then: the cluster runs initdb itself.
  }
#endif
  return std::nullopt;
}

// The record of a cluster in the registry that VERQUILL_PG_TEST_REGISTRY names (empty when
// there is none): a file named after the cluster's directory, holding its path.
fs::path register_cluster(const fs::path& dir) {
  const char* registry = std::getenv("VERQUILL_PG_TEST_REGISTRY");
  if (registry == nullptr || *registry == '\0') return {};
  fs::create_directories(registry);
  const fs::path entry = fs::path(registry) / dir.filename();
  std::ofstream out(entry, std::ios::trunc);
  out << dir.string();
  if (!out) throw std::runtime_error("cannot write " + entry.string());
  return entry;
}

}  // namespace

std::optional<std::string> TestCluster::unavailable_reason() {
  for (const char* program : {"initdb", "pg_ctl", "postgres", "pg_basebackup"}) {
    if (::access((bindir() / program).c_str(), X_OK) != 0) {
      return "PostgreSQL 15 server programs not installed (no " + (bindir() / program).string() +
             "; scripts/install-deps.sh installs postgresql-15)";
    }
  }
  return std::nullopt;
}

TestCluster::TestCluster() {
  if (const auto reason = unavailable_reason()) throw std::runtime_error(*reason);
  if (as_root() && ::getpwnam(SERVER_USER) == nullptr) {
    throw std::runtime_error(std::string("running as root, and there is no ") + SERVER_USER +
                             " user to run the PostgreSQL server as");
  }
  make_directory();
  if (const auto source = template_data_directory()) {
    fs::copy(*source, data_, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
    fs::permissions(data_, fs::perms::owner_all, fs::perm_options::replace);
    give_to_server_user(data_);
  } else {
    init_data_directory(dir_, data_);
  }
  own_socket_directory();
  start_at_free_port();
}

TestCluster::TestCluster(ReplicaOf source) {
  make_directory();
  run_or_throw("pg_basebackup",
               {"-D", data_.string(), "-h", "127.0.0.1", "-p", std::to_string(source.primary.port_),
                "-U", SERVER_USER, "-X", "stream", "-R", "-c", "fast", "--no-sync"});
  own_socket_directory();
  start_at_free_port();
}

TestCluster::~TestCluster() {
  if (detached_) return;
  thaw();
  if (running_) {
    run("pg_ctl", {"-D", data_.string(), "-m", "immediate", "-w", "-t", "60", "stop"});
  }
  std::error_code ec;
  fs::remove_all(dir_, ec);
  if (!registry_entry_.empty()) fs::remove(registry_entry_, ec);
}

void TestCluster::make_directory() {
  dir_ = make_cluster_directory();
  data_ = dir_ / "data";
  try {
    registry_entry_ = register_cluster(dir_);
  } catch (...) {
    std::error_code ec;
    fs::remove_all(dir_, ec);
    throw;
  }
}

void TestCluster::add_setting(const std::string& line) {
  append_text(data_ / "postgresql.conf", line + "\n");
}

fs::path TestCluster::detach() {
  detached_ = true;
  return dir_;
}

void TestCluster::remove(const fs::path& directory) {
  if (!directory.is_absolute() || directory.filename().string().rfind(DIRECTORY_PREFIX, 0) != 0) {
    throw std::invalid_argument("not a test cluster's directory: " + directory.string());
  }
  std::error_code ec;
  if (!fs::exists(directory, ec)) return;
  const fs::path data = directory / "data";
  continue_processes_in(data);
  if (fs::exists(data / "postmaster.pid", ec)) {
    run_program(directory, "pg_ctl",
                {"-D", data.string(), "-m", "immediate", "-w", "-t", "60", "stop"});
  }
  // What pg_ctl could not stop (or a postmaster whose lock file is gone) is killed.
  for (const pid_t pid : pids_in(data)) ::kill(pid, SIGKILL);
  eventually([&] { return !processes_in(data); });
  fs::remove_all(directory, ec);
  if (ec) throw std::runtime_error("cannot delete " + directory.string() + ": " + ec.message());
}

int TestCluster::remove_registered(const fs::path& registry) {
  int removed = 0;
  std::error_code ec;
  if (!fs::is_directory(registry, ec)) return 0;
  std::vector<fs::path> entries;
  for (const auto& entry : fs::directory_iterator(registry, ec)) entries.push_back(entry.path());
  for (const auto& entry : entries) {
    const fs::path directory = read_text(entry);
    if (fs::exists(directory, ec)) {
      remove(directory);
      ++removed;
    }
    fs::remove(entry, ec);
  }
  return removed;
}

void TestCluster::own_socket_directory() {
  // Later settings win over earlier ones: appending is enough, also to a replica's copy of its
  // primary's file.
  append_text(data_ / "postgresql.conf", "unix_socket_directories = '" + dir_.string() + "'\n");
}

void TestCluster::start_at_free_port() {
  // Another process may take the port between the check and the server's bind: try again.
  for (int attempt = 0;; ++attempt) {
    port_ = pick_port();
    const std::size_t log_before = log().size();
    if (run("pg_ctl", {"-D", data_.string(), "-l", (dir_ / "server.log").string(), "-o",
                       "-p " + std::to_string(port_), "-w", "-t", "60", "start"}) == 0) {
      running_ = true;
      return;
    }
    const std::string recent = log().substr(log_before);
    if (attempt >= 5 || recent.find("could not bind") == std::string::npos) {
      throw std::runtime_error("PostgreSQL test cluster did not start:\n" + tail(log()) +
                               tail(read_text(dir_ / "commands.log")));
    }
  }
}

void TestCluster::start() {
  if (running_) return;
  // After kill(), the old server processes must be gone before a new postmaster will start.
  // The killed postmaster may linger as a zombie until init reaps it, which the server would
  // take for a live one: its lock files go once nothing of it runs.
  eventually([&] { return !processes_in(data_); });
  if (const pid_t old = postmaster_pid(); old > 0 && process_gone(old)) {
    const std::string socket = ".s.PGSQL." + std::to_string(port_);
    std::error_code ec;
    fs::remove(data_ / "postmaster.pid", ec);
    fs::remove(dir_ / socket, ec);
    fs::remove(dir_ / (socket + ".lock"), ec);
  }
  run_or_throw("pg_ctl", {"-D", data_.string(), "-l", (dir_ / "server.log").string(), "-o",
                          "-p " + std::to_string(port_), "-w", "-t", "60", "start"});
  running_ = true;
}

void TestCluster::stop() {
  if (!running_) return;
  thaw();
  run_or_throw("pg_ctl", {"-D", data_.string(), "-m", "fast", "-w", "-t", "60", "stop"});
  running_ = false;
}

void TestCluster::kill() {
  if (!running_) return;
  thaw();
  const pid_t pid = postmaster_pid();
  if (pid <= 0) throw std::runtime_error("no postmaster.pid in " + data_.string());
  if (::kill(pid, SIGKILL) != 0) {
    throw std::runtime_error("cannot kill the postmaster: " + std::string(std::strerror(errno)));
  }
  running_ = false;
  if (!eventually([&] { return process_gone(pid); })) {
    throw std::runtime_error("the killed postmaster does not go away");
  }
}

void TestCluster::freeze() {
  if (!running_) throw std::runtime_error("freeze: the test cluster is not running");
  // The postmaster first, so that it starts no more processes; then whatever it had started,
  // until a round finds none left running.
  const pid_t postmaster = postmaster_pid();
  if (postmaster <= 0 || ::kill(postmaster, SIGSTOP) != 0) {
    throw std::runtime_error("freeze: cannot stop the postmaster");
  }
  frozen_.push_back(postmaster);
  for (bool more = true; more;) {
    more = false;
    for (const pid_t pid : pids_in(data_)) {
      if (std::find(frozen_.begin(), frozen_.end(), pid) != frozen_.end()) continue;
      if (::kill(pid, SIGSTOP) == 0) frozen_.push_back(pid);
      more = true;
    }
  }
  if (!eventually([&] { return std::all_of(frozen_.begin(), frozen_.end(), process_stopped); })) {
    throw std::runtime_error("freeze: the server's processes do not stop");
  }
}

void TestCluster::thaw() {
  if (frozen_.empty()) return;
  for (const pid_t pid : frozen_) ::kill(pid, SIGCONT);
  frozen_.clear();
  continue_processes_in(data_);
}

std::string TestCluster::url(std::string_view dbname) const {
  return "postgresql://" + std::string(SERVER_USER) + "@127.0.0.1:" + std::to_string(port_) + "/" +
         std::string(dbname);
}

std::string TestCluster::create_database(std::string_view name) {
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  query("CREATE DATABASE " + quoted + "\"");
  return url(name);
}

std::unique_ptr<TestCluster> TestCluster::start_replica() {
  return std::unique_ptr<TestCluster>(new TestCluster(ReplicaOf{*this}));
}

void TestCluster::promote() {
  run_or_throw("pg_ctl", {"-D", data_.string(), "-w", "-t", "60", "promote"});
  if (!eventually([&] { return query("SELECT pg_is_in_recovery()") == "f"; })) {
    throw std::runtime_error("the promoted replica stays in recovery");
  }
}

pid_t TestCluster::postmaster_pid() const {
  return static_cast<pid_t>(std::atoi(read_text(data_ / "postmaster.pid").c_str()));
}

std::string TestCluster::log() const {
  return read_text(dir_ / "server.log");
}

int TestCluster::run(const std::string& program, const std::vector<std::string>& args) const {
  return run_program(dir_, program, args);
}

void TestCluster::run_or_throw(const std::string& program,
                               const std::vector<std::string>& args) const {
  if (const int status = run(program, args); status != 0) {
    throw std::runtime_error(program + " failed with status " + std::to_string(status) + ":\n" +
                             tail(read_text(dir_ / "commands.log")) + "\nserver log:\n" +
                             tail(log()));
  }
}

std::string TestCluster::query(const std::string& sql, std::string_view dbname) const {
  const std::string conninfo = url(dbname) + "?connect_timeout=10";
  PGconn* conn = PQconnectdb(conninfo.c_str());
  const auto finish = [&](const std::string& problem) {
    const std::string message = problem + ": " + PQerrorMessage(conn);
    PQfinish(conn);
    throw std::runtime_error(message);
  };
  if (PQstatus(conn) != CONNECTION_OK) finish("cannot connect to the test cluster");
  PGresult* result = PQexec(conn, sql.c_str());
  const auto status = PQresultStatus(result);
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    PQclear(result);
    finish(sql);
  }
  std::string value;
  if (PQntuples(result) > 0 && PQnfields(result) > 0) value = PQgetvalue(result, 0, 0);
  PQclear(result);
  PQfinish(conn);
  return value;
}

void create_database_if_missing(const std::string& admin_url, std::string_view name) {
  PGconn* conn = PQconnectdb(admin_url.c_str());
  struct Finish {
    PGconn* conn;
    ~Finish() { PQfinish(conn); }
  } finish{conn};
  if (PQstatus(conn) != CONNECTION_OK) {
    throw std::runtime_error("cannot connect to " + admin_url + ": " + PQerrorMessage(conn));
  }
  std::string quoted = "\"";
  for (char c : name) {
    if (c == '"') quoted += '"';
    quoted += c;
  }
  quoted += '"';
  const std::string sql = "CREATE DATABASE " + quoted;
  // 42P04: made meanwhile by someone else. 55006: another CREATE DATABASE copies the template
  // right now; the next attempt goes through.
  std::string failure;
  const bool done = eventually([&] {
    PGresult* result = PQexec(conn, sql.c_str());
    const bool ok = PQresultStatus(result) == PGRES_COMMAND_OK;
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    const std::string sqlstate = state != nullptr ? state : "";
    failure = ok ? "" : PQresultErrorMessage(result);
    PQclear(result);
    if (ok || sqlstate == "42P04") {
      failure.clear();
      return true;
    }
    return sqlstate != "55006";  // any other failure ends the attempts
  });
  if (!done || !failure.empty()) throw std::runtime_error(sql + " failed: " + failure);
}

}  // namespace testsupport
