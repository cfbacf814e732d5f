/*
 * Stores one cluster record as small text files in a state directory, and derives URIs for sibling
 * databases. Writing clears both possible files first and then creates just one, so a record is
 * either a cluster or a reason, not a mix. Reading checks for the reason before it parses the
 * cluster's lines.
 */
#include "postgres/shared_cluster.h"

#include <unistd.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testsupport {
namespace fs = std::filesystem;
namespace {

std::optional<std::string> read_whole(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void write_whole(const fs::path& file, const std::string& text) {
  // Staging beside the target keeps the rename within one directory, and the pid keeps the
  // temporary names of different processes apart.
  const fs::path staged = file.string() + ".tmp-" + std::to_string(::getpid());
  {
    // The inner scope closes the stream, flushing it, before the rename gives the file its final
    // name.
    std::ofstream out(staged, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out) throw std::runtime_error("cannot write " + staged.string());
  }
  fs::rename(staged, file);
}

}  // namespace

fs::path registry_of(const fs::path& state_dir) {
  return state_dir / "clusters";
}

SharedCluster read_shared_cluster(const fs::path& state_dir) {
  SharedCluster cluster;
  if (const auto reason = read_whole(state_dir / "unavailable")) {
    cluster.unavailable = *reason;
    return cluster;
  }
  const auto text = read_whole(state_dir / "cluster");
  if (!text) {
    throw std::runtime_error("no shared PostgreSQL test cluster is recorded in " +
                             state_dir.string() +
                             " (ctest starts it: run the test through ctest, or start it with "
                             "pg_test_cluster_ctl start)");
  }
  std::istringstream lines(*text);
  for (std::string line; std::getline(lines, line);) {
    // Only the prefix (10 or 4 characters) is cut, so a value may itself contain "=". Unknown
    // lines are ignored, and a repeated key's last line wins.
    if (line.rfind("directory=", 0) == 0) cluster.directory = line.substr(10);
    if (line.rfind("url=", 0) == 0) cluster.url = line.substr(4);
  }
  if (cluster.directory.empty() || cluster.url.empty()) {
    throw std::runtime_error("incomplete cluster record in " + state_dir.string());
  }
  return cluster;
}

void write_shared_cluster(const fs::path& state_dir, const SharedCluster& cluster) {
  fs::create_directories(state_dir);
  clear_shared_cluster(state_dir);
  if (cluster.unavailable) {
    write_whole(state_dir / "unavailable", *cluster.unavailable);
  } else {
    write_whole(state_dir / "cluster",
                "directory=" + cluster.directory.string() + "\nurl=" + cluster.url + "\n");
  }
}

void clear_shared_cluster(const fs::path& state_dir) {
  std::error_code ec;
  fs::remove(state_dir / "cluster", ec);
  fs::remove(state_dir / "unavailable", ec);
}

std::string database_url(const std::string& url, const std::string& dbname) {
  const auto scheme = url.find("://");
  const auto slash = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  if (scheme == std::string::npos || slash == std::string::npos) {
    throw std::invalid_argument("not a PostgreSQL URI with a database: " + url);
  }
  const auto query = url.find('?', slash);
  return url.substr(0, slash + 1) + dbname + (query == std::string::npos ? "" : url.substr(query));
}

}  // namespace testsupport
