#pragma once
// The throwaway PostgreSQL cluster that a whole test run shares, as its state directory records
// it: pg_test_cluster_ctl writes the state when ctest starts the run's cluster and removes the
// cluster at the end; tests read it through read_shared_cluster().
//
// The state directory holds
//   cluster      "directory=<path>" and "url=<superuser URI>" lines of the running cluster, or
//   unavailable  why no cluster can be made on this machine (the tests that need one skip);
//   clusters/    the registry of clusters that tests made themselves (see TestCluster).
//
// Thread safety: the functions keep no state; a state directory is written by one process.
#include <filesystem>
#include <optional>
#include <string>

namespace testsupport {

struct SharedCluster {
  std::filesystem::path directory = {};  // the cluster's TestCluster directory
  std::string url = {};                  // libpq URI of its "postgres" database, as the superuser
  // Why there is no cluster (directory and url are then empty).
  std::optional<std::string> unavailable = {};
};

// The registry of clusters made by tests, inside the state directory.
std::filesystem::path registry_of(const std::filesystem::path& state_dir);

// The state as recorded; throws std::runtime_error when nothing is (the cluster was never
// started for this state directory).
SharedCluster read_shared_cluster(const std::filesystem::path& state_dir);

// Records `cluster` (replacing what was recorded), each file written whole before it appears.
void write_shared_cluster(const std::filesystem::path& state_dir, const SharedCluster& cluster);

// Forgets the recorded cluster (the registry stays).
void clear_shared_cluster(const std::filesystem::path& state_dir);

// The URI of database `dbname` of the cluster at `url` (which names some database of it).
std::string database_url(const std::string& url, const std::string& dbname);

}  // namespace testsupport
