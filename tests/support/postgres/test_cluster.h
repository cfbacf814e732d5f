#pragma once
// Throwaway PostgreSQL 15 clusters for tests: each one lives in a temporary directory of its
// own (made with initdb), listens on 127.0.0.1 at a free port below 32768 and on a Unix socket
// in that directory, trusts every local connection (and nothing else), and is stopped and
// deleted when its object goes. The superuser is "postgres", without a password. The log level
// suits streaming replicas (wal_level=replica), which start_replica() makes with pg_basebackup.
// Durability is switched off (fsync=off): these clusters must not outlive their test.
//
// When the process runs as root the server programs run as the "postgres" user, who then owns
// the temporary directory.
//
// A cluster can outlive its object: detach() leaves it running, and remove() (from any process)
// stops and deletes it by its directory. A test run shares one cluster this way (see
// pg_test_cluster_ctl.cpp). When VERQUILL_PG_TEST_REGISTRY names a directory, every cluster
// made records its directory there until it is deleted, so that whatever ends the test run can
// remove the clusters of test processes that were killed (remove_registered()).
//
// Thread safety: a TestCluster is used by one thread at a time.
#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace testsupport {

class TestCluster {
 public:
  // Why no cluster can be made on this machine (the PostgreSQL server programs are missing), or
  // std::nullopt when it can. Tests skip only for this reason.
  static std::optional<std::string> unavailable_reason();

  // Creates and starts a new cluster; throws std::runtime_error with the server's log on failure.
  TestCluster();
  ~TestCluster();
  TestCluster(const TestCluster&) = delete;
  TestCluster& operator=(const TestCluster&) = delete;

  // A libpq URI for a database of this cluster, as the superuser.
  std::string url(std::string_view dbname = "postgres") const;
  int port() const { return port_; }
  const std::filesystem::path& directory() const { return dir_; }
  const std::filesystem::path& socket_directory() const { return dir_; }

  // Creates a database and returns its url().
  std::string create_database(std::string_view name);

  // A new cluster streaming this one's log (pg_basebackup -R), in its own directory and at its
  // own port, started and accepting read-only connections.
  std::unique_ptr<TestCluster> start_replica();

  // On a replica: promotes it to a primary and waits until it leaves recovery.
  void promote();

  // Stops the server cleanly (it can be started again), or kills its postmaster with SIGKILL
  // (as a crash would; start() then goes through crash recovery).
  void stop();
  void kill();
  void start();
  bool running() const { return running_; }

  // Stops every process of the server with SIGSTOP, as a server that stopped answering looks to
  // its clients (stuck, or cut off by the network): connections stay open but nothing is
  // answered, and new connections are accepted by the kernel but never served. Returns once
  // each process is stopped. thaw() lets them go on with SIGCONT; stop(), kill(), remove() and
  // the destructor thaw first.
  void freeze();
  void thaw();
  bool frozen() const { return !frozen_.empty(); }

  // The server's log so far.
  std::string log() const;

  // Adds a line to the server's configuration; it takes effect at the next start().
  void add_setting(const std::string& line);

  // Leaves the server running and its directory in place when the object goes; returns the
  // directory, which remove() takes.
  std::filesystem::path detach();

  // Stops the server of the cluster in `directory` if it runs (killing what is left of it) and
  // deletes the directory. Only directories made by TestCluster are touched; others throw
  // std::invalid_argument. A directory that is gone already is fine.
  static void remove(const std::filesystem::path& directory);

  // Removes every cluster recorded in `registry` (see VERQUILL_PG_TEST_REGISTRY above) and the
  // records; returns how many clusters were still there.
  static int remove_registered(const std::filesystem::path& registry);

 private:
  struct ReplicaOf {
    const TestCluster& primary;
  };
  explicit TestCluster(ReplicaOf source);

  void make_directory();
  void own_socket_directory();
  void start_at_free_port();
  // Runs a PostgreSQL program in the cluster's directory (see run_program).
  int run(const std::string& program, const std::vector<std::string>& args) const;
  void run_or_throw(const std::string& program, const std::vector<std::string>& args) const;
  pid_t postmaster_pid() const;  // 0 when there is no lock file
  std::string query(const std::string& sql, std::string_view dbname = "postgres") const;

  std::filesystem::path dir_;
  std::filesystem::path data_;
  int port_ = 0;
  bool running_ = false;
  bool detached_ = false;
  std::vector<pid_t> frozen_;             // the processes freeze() stopped
  std::filesystem::path registry_entry_;  // empty when no registry is kept
};

// Creates database `name` on the cluster that `admin_url` (a libpq URI or conninfo of a
// superuser) points to, unless it exists; safe when other processes create it at the same time.
// Throws std::runtime_error on any other failure.
void create_database_if_missing(const std::string& admin_url, std::string_view name);

}  // namespace testsupport
