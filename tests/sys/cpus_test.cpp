/*
 * Checks how a quota line becomes a number of CPUs and which cpu.max paths follow from mountinfo
 * and cgroup texts. Both work on literal strings, so their results don't depend on the machine;
 * the last test asks the real one and checks just a lower bound.
 */
#include "sys/cpus.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

using namespace corvane::sys;

// The quota is divided by the period and a fraction counts as a whole CPU: 150000 over 100000 is
// 1.5 and gives 2. The word max, unreadable text and a zero period give no value.
TEST(CpusOfQuota, RoundsTheQuotaUp) {
  const struct {
    const char* line;
    std::optional<std::size_t> want;
  } cases[] = {
      {"max 100000\n", std::nullopt},
      {"100000 100000\n", 1},
      {"150000 100000\n", 2},
      {"50000 100000", 1},
      {"1 100000", 1},
      {"400000 100000\n", 4},
      {"", std::nullopt},
      {"garbage", std::nullopt},
      {"100000 0", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(CpusOfQuota(c.line), c.want) << c.line;
}

TEST(CpuMaxFiles, FindsTheGroupUnderTheUnifiedMount) {
  constexpr const char* kUnifiedOnly =
      "24 1 0:22 / / rw - overlay overlay rw\n"
      "30 24 0:26 / /sys/fs/cgroup rw,nosuid shared:9 - cgroup2 cgroup2 rw,nsdelegate\n";
  constexpr const char* kHybrid =
      "36 24 0:31 / /sys/fs/cgroup ro - tmpfs tmpfs ro\n"
      "37 36 0:32 / /sys/fs/cgroup/cpu rw - cgroup cgroup rw,cpu\n"
      "46 36 0:42 / /sys/fs/cgroup/unified rw,relatime - cgroup2 cgroup2 rw\n";
  // A mount of a part of the hierarchy (a container without a cgroup namespace).
  constexpr const char* kSubtree = "50 24 0:26 /kubepods/pod1 /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
  // The paths run from the group up to the mount point, in that order. The mount's root is cut off
  // first: /kubepods/pod1/app under /kubepods/pod1 leaves /app, while /elsewhere isn't below that
  // root and gives nothing.
  const struct {
    const char* mountinfo;
    const char* cgroup;
    std::vector<std::string> want;
  } cases[] = {
      {kUnifiedOnly,
       "0::/system.slice/corvane.service\n",
       {"/sys/fs/cgroup/system.slice/corvane.service/cpu.max", "/sys/fs/cgroup/system.slice/cpu.max",
        "/sys/fs/cgroup/cpu.max"}},
      {kUnifiedOnly, "0::/\n", {"/sys/fs/cgroup/cpu.max"}},
      {kHybrid,
       "4:memory:/x\n1:cpu:/\n0::/user.slice\n",
       {"/sys/fs/cgroup/unified/user.slice/cpu.max", "/sys/fs/cgroup/unified/cpu.max"}},
      {kSubtree, "0::/kubepods/pod1/app\n", {"/sys/fs/cgroup/app/cpu.max", "/sys/fs/cgroup/cpu.max"}},
      {kSubtree, "0::/elsewhere\n", {}},
      {kUnifiedOnly, "1:cpu:/\n", {}},  // cgroup v1 only
      {kHybrid, "", {}},
      {"24 1 0:22 / / rw - overlay overlay rw\n", "0::/\n", {}},  // no cgroup2 mount
  };
  for (const auto& c : cases) EXPECT_EQ(CpuMaxFiles(c.mountinfo, c.cgroup), c.want) << c.cgroup;
}

TEST(UsableCpus, IsAtLeastOne) { EXPECT_GE(UsableCpus(), 1u); }

}  // namespace
