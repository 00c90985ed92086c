// Linux: the affinity mask and the cgroup v2 CPU quota.
#include <sched.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "sys/cpus.hpp"

namespace corvane::sys {
namespace {

std::size_t affinityCpus() {
  // Sized for any machine: the mask may be larger than the static cpu_set_t.
  constexpr int kMaxCpus = 8192;
  cpu_set_t* set = CPU_ALLOC(kMaxCpus);
  if (set == nullptr) return 0;
  const std::size_t size = CPU_ALLOC_SIZE(kMaxCpus);
  CPU_ZERO_S(size, set);
  std::size_t count = 0;
  if (sched_getaffinity(0, size, set) == 0) count = static_cast<std::size_t>(CPU_COUNT_S(size, set));
  CPU_FREE(set);
  return count;
}

std::string readText(const std::string& path) {
  std::ifstream in(path);
  std::stringstream text;
  if (in) text << in.rdbuf();
  return text.str();
}

// The tightest quota of the group and its parents: a parent's limit holds for every
// group below it.
std::optional<std::size_t> quotaCpus() {
  std::optional<std::size_t> tightest;
  for (const auto& file : CpuMaxFiles(readText("/proc/self/mountinfo"), readText("/proc/self/cgroup"))) {
    if (auto cpus = CpusOfQuota(readText(file))) tightest = tightest ? std::min(*tightest, *cpus) : *cpus;
  }
  return tightest;
}

}  // namespace

std::size_t UsableCpus() {
  std::size_t cpus = affinityCpus();
  if (cpus == 0) cpus = 1;
  if (auto quota = quotaCpus()) cpus = std::min(cpus, *quota);
  return std::max<std::size_t>(cpus, 1);
}

}  // namespace corvane::sys
