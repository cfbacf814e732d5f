/*
 * Works out how many CPUs the process may really use. usable_cpus counts those its affinity mask
 * allows and lowers the count to the cgroup CPU limit, if there is one. cgroup_cpu_limit finds the
 * process's cgroups, and walk_up reads the quota of each directory from there up to the root,
 * keeping the smallest. Throughout, std::nullopt means that no limit is known, so an unreadable or
 * malformed file never lowers the count.
 */
#include "system/cpus.h"

#include <sched.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace platform::system {
namespace {

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) {
    s.remove_prefix(1);
  }
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// Accepts a number only when it fills the whole trimmed text: "100000\n" gives 100000, while
// "12x", an empty text or an overflowing value gives std::nullopt.
std::optional<long long> number(std::string_view text) {
  text = trimmed(text);
  long long value = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Rounds up, so part of a CPU counts as a whole one: 150000 of 100000 gives (150000 + 99999) /
// 100000 = 2. A quota of -1, which cgroup v1 uses for no limit, gives std::nullopt.
std::optional<std::size_t> cpus_of(long long quota, long long period) {
  if (quota <= 0 || period <= 0) return std::nullopt;
  return static_cast<std::size_t>(std::max<long long>(1, (quota + period - 1) / period));
}

std::optional<std::string> read_text(const std::filesystem::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::optional<std::size_t> smaller(std::optional<std::size_t> a, std::optional<std::size_t> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

// The smallest limit that `limit_at(directory)` finds from `relative` (a cgroup path) up to the
// hierarchy's root, each directory tested once.
std::filesystem::path without_trailing_slash(std::filesystem::path p) {
  // Normalizing keeps a final slash, as in "/a/b/", which would make the path differ from "/a/b"
  // and upset the comparisons in walk_up. The root "/" stays as it is.
  p = p.lexically_normal();
  if (!p.has_filename() && p.has_parent_path() && p != p.root_path()) p = p.parent_path();
  return p;
}

// The smallest limit that `limit_at(directory)` finds from `relative` (a cgroup path) up to the
// hierarchy's root.
template <class LimitAt>
std::optional<std::size_t> walk_up(const std::filesystem::path& root, std::string_view relative,
                                   LimitAt limit_at) {
  const auto top = without_trailing_slash(root);
  // relative_path drops the leading slash; joining an absolute path with / would discard top.
  auto at = without_trailing_slash(top / std::filesystem::path(trimmed(relative)).relative_path());
  std::optional<std::size_t> found;
  // A path outside the hierarchy (".." components) is looked at no further than the root.
  if (at.string().compare(0, top.string().size(), top.string()) != 0) at = top;
  for (;;) {
    // A limit on a parent binds its children too, so each level counts: for "/a/b" these are
    // top/a/b, top/a and top.
    found = smaller(found, limit_at(at));
    if (at == top || at.string().size() <= top.string().size()) break;
    at = at.parent_path();
  }
  return found;
}

}  // namespace

// Reads "quota period": "150000 100000" gives 2, and "max 100000" gives std::nullopt.
std::optional<std::size_t> cpus_of_cpu_max(std::string_view cpu_max) {
  cpu_max = trimmed(cpu_max);
  const auto space = cpu_max.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const auto quota = cpu_max.substr(0, space);
  if (quota == "max") return std::nullopt;
  const auto q = number(quota);
  const auto p = number(cpu_max.substr(space + 1));
  if (!q || !p) return std::nullopt;
  return cpus_of(*q, *p);
}

std::optional<std::size_t> cpus_of_cfs(std::string_view quota, std::string_view period) {
  const auto q = number(quota);
  const auto p = number(period);
  if (!q || !p) return std::nullopt;
  return cpus_of(*q, *p);
}

std::optional<std::size_t> cgroup_cpu_limit(const std::filesystem::path& proc_root,
                                            const std::filesystem::path& cgroup_root) {
  const auto membership = read_text(proc_root / "self" / "cgroup");
  if (!membership) return std::nullopt;
  std::optional<std::size_t> limit;
  std::istringstream lines(*membership);
  for (std::string line; std::getline(lines, line);) {
    // "hierarchy-id:controllers:path"; cgroup v2 has id 0 and no controllers.
    const auto first = line.find(':');
    // When the first colon is missing, the search starts at npos and finds nothing, so the line is
    // skipped below. In "4:cpu,cpuacct:/a" the colons are at 1 and 13.
    const auto second = line.find(':', first == std::string::npos ? first : first + 1);
    if (first == std::string::npos || second == std::string::npos) continue;
    const std::string_view controllers =
        std::string_view(line).substr(first + 1, second - first - 1);
    const std::string_view path = std::string_view(line).substr(second + 1);
    if (controllers.empty()) {
      limit = smaller(limit, walk_up(cgroup_root, path, [](const std::filesystem::path& dir) {
                        const auto text = read_text(dir / "cpu.max");
                        return text ? cpus_of_cpu_max(*text) : std::nullopt;
                      }));
      continue;
    }
    // Compares whole names, so "cpuacct" or "cpuset" does not pass for "cpu". After the last name,
    // end is controllers.size() and at moves one past it, which ends the loop.
    for (std::size_t at = 0; at <= controllers.size();) {
      const auto end = std::min(controllers.find(',', at), controllers.size());
      if (controllers.substr(at, end - at) == "cpu") {
        // The controller's directory may carry either joint name or its own; those that do not
        // exist are skipped.
        for (const char* mount : {"cpu", "cpu,cpuacct", "cpuacct,cpu"}) {
          const auto root = cgroup_root / mount;
          if (!std::filesystem::exists(root)) continue;
          limit = smaller(limit, walk_up(root, path, [](const std::filesystem::path& dir) {
                            const auto quota = read_text(dir / "cpu.cfs_quota_us");
                            const auto period = read_text(dir / "cpu.cfs_period_us");
                            return quota && period ? cpus_of_cfs(*quota, *period) : std::nullopt;
                          }));
        }
      }
      at = end + 1;
    }
  }
  return limit;
}

std::size_t usable_cpus() {
  std::size_t cpus = 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) cpus = static_cast<std::size_t>(CPU_COUNT(&set));
  // Reached when the affinity call fails, as it does if the kernel's mask is larger than
  // cpu_set_t. hardware_concurrency may return 0 when it cannot tell, hence the 1.
  if (cpus == 0) cpus = std::max(1u, std::thread::hardware_concurrency());
  // The limit can only lower the count: 8 allowed CPUs with a limit of 2 give 2, and with a limit
  // of 16 they stay 8.
  if (const auto limit = cgroup_cpu_limit()) cpus = std::min(cpus, *limit);
  return std::max<std::size_t>(cpus, 1);
}

}  // namespace platform::system
