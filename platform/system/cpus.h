#pragma once
// The CPUs this process may use: those of its affinity mask (taskset, cpusets), fewer when its
// control group holds it to a CPU quota (a container limited to two CPUs, a systemd CPUQuota=).
// Pools sized from this keep to what the process really gets, on a 2-core laptop as on a
// 64-core server of which the service may use two.
//
// Thread safety: pure functions over the files they read; safe from any thread.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string_view>

namespace platform::system {

// CPUs the process may run on: the affinity mask's count, capped by the cgroup CPU quota
// rounded up; at least 1.
std::size_t usable_cpus();

// The CPUs a cgroup v2 "cpu.max" text ("max 100000", "150000 100000") allows, rounded up;
// nullopt for no limit or a text that does not parse.
std::optional<std::size_t> cpus_of_cpu_max(std::string_view cpu_max);

// The CPUs a cgroup v1 quota and period (cpu.cfs_quota_us, cpu.cfs_period_us) allow, rounded
// up; nullopt for no limit (a quota of -1) or values that do not parse.
std::optional<std::size_t> cpus_of_cfs(std::string_view quota, std::string_view period);

// The CPU quota of the cgroup that /proc/self/cgroup (under `proc_root`) names, read under
// `cgroup_root` (cgroup v2's cpu.max, else v1's cpu controller), walking up to the root; the
// smallest limit met, or nullopt.
std::optional<std::size_t> cgroup_cpu_limit(
    const std::filesystem::path& proc_root = "/proc",
    const std::filesystem::path& cgroup_root = "/sys/fs/cgroup");

}  // namespace platform::system
