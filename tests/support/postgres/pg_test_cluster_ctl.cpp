// pg_test_cluster_ctl start|stop <state-dir>: starts the throwaway PostgreSQL cluster that a
// whole test run shares, or stops and deletes it (see shared_cluster.h for the state). ctest
// runs "start" before the first test that needs the cluster and "stop" after the last one,
// whether tests passed or not.
//
// "start" first removes what an interrupted earlier run left in the state directory. When no
// cluster can be made on this machine it records why and succeeds: the tests then skip. "stop"
// also removes the clusters that tests made themselves and did not delete (their process was
// killed, for example on a time-out).
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "postgres/shared_cluster.h"
#include "postgres/test_cluster.h"

namespace {

namespace fs = std::filesystem;
using testsupport::SharedCluster;
using testsupport::TestCluster;

void remove_recorded(const fs::path& state_dir) {
  try {
    const SharedCluster recorded = testsupport::read_shared_cluster(state_dir);
    if (!recorded.directory.empty()) TestCluster::remove(recorded.directory);
  } catch (const std::runtime_error&) {
    // Nothing recorded.
  }
  testsupport::clear_shared_cluster(state_dir);
  if (const int left = TestCluster::remove_registered(testsupport::registry_of(state_dir))) {
    std::printf("removed %d cluster(s) that tests left behind\n", left);
  }
}

int start(const fs::path& state_dir) {
  remove_recorded(state_dir);
  if (const auto reason = TestCluster::unavailable_reason()) {
    testsupport::write_shared_cluster(state_dir, {.unavailable = *reason});
    std::printf("no shared PostgreSQL test cluster: %s\n", reason->c_str());
    return 0;
  }
  TestCluster cluster;
  // Every service of every test running at once keeps connections open.
  cluster.add_setting("max_connections = 300");
  cluster.stop();
  cluster.start();
  testsupport::write_shared_cluster(state_dir,
                                    {.directory = cluster.directory(), .url = cluster.url()});
  std::printf("shared PostgreSQL test cluster at %s in %s\n", cluster.url().c_str(),
              cluster.directory().c_str());
  cluster.detach();
  return 0;
}

int stop(const fs::path& state_dir) {
  remove_recorded(state_dir);
  std::printf("shared PostgreSQL test cluster removed\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string command = argc == 3 ? argv[1] : "";
  if (command != "start" && command != "stop") {
    std::fprintf(stderr, "usage: %s start|stop <state-dir>\n", argv[0]);
    return 2;
  }
  try {
    const fs::path state_dir = fs::absolute(argv[2]);
    return command == "start" ? start(state_dir) : stop(state_dir);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s %s: %s\n", argv[0], command.c_str(), e.what());
    return 1;
  }
}
