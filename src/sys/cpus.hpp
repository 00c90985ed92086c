// How many CPUs this process may run on at once, for the number of worker threads.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::sys {

// The CPUs the process may use: on Linux the CPUs of its affinity mask
// (sched_getaffinity, so `taskset` counts), lowered to a cgroup v2 `cpu.max` quota
// when one is set (quota / period, rounded up); elsewhere the hardware threads. At
// least 1.
std::size_t UsableCpus();

// The CPUs a cgroup v2 `cpu.max` line ("<quota> <period>" or "max <period>") allows,
// rounded up; nullopt when it sets no quota or cannot be read.
std::optional<std::size_t> CpusOfQuota(std::string_view cpuMax);

// The `cpu.max` files that bound this process's cgroup v2 group, its own first, then
// each parent's up to the mount point of the hierarchy (some may not exist), given the text of /proc/self/mountinfo
// (where the cgroup2 hierarchy is mounted: /sys/fs/cgroup, or /sys/fs/cgroup/unified
// next to the v1 controllers) and of /proc/self/cgroup (the "0::" line). Empty when
// there is no cgroup v2 hierarchy or the group lies outside the mounted part.
std::vector<std::string> CpuMaxFiles(std::string_view mountinfo, std::string_view procCgroup);

}  // namespace corvane::sys
