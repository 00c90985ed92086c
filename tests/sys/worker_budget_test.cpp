/*
 * Checks how many workers fit into an open file limit, given the CPUs and the descriptors needed
 * once and per worker. A limit too small for one worker must give an error that names the least
 * that would do.
 */
#include "sys/worker_budget.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace {

using namespace corvane::sys;

// What is left after the fixed cost and 64 more is divided by the cost per worker, rounding down,
// and the CPUs cap the result: a limit of 90 leaves 14, enough for 4.
TEST(WorkerCount, FitsTheWorkersIntoTheLimit) {
  const struct {
    std::size_t cpus;
    std::optional<std::uint64_t> limit;
    std::size_t fixed;
    std::size_t perWorker;
    std::size_t want;
  } cases[] = {
      {15, std::nullopt, 12, 3, 15},  // no limit: the CPUs decide
      {15, 20000, 12, 3, 15},
      {0, 20000, 12, 3, 1},         // never fewer than one
      {15, 12 + 64 + 3, 12, 3, 1},  // exactly one worker's room
      {15, 12 + 64 + 3 * 4 + 2, 12, 3, 4},
      {15, 12 + 64 + 3 * 15, 12, 3, 15},
      {16, 12 + 64 + 3 * 15, 12, 3, 15},
      {4, 1024, 12, 3, 4},
      {400, 1024, 12, 3, 316},  // (1024 - 12 - 64) / 3
  };
  for (const auto& c : cases) {
    auto got = WorkerCount(c.cpus, c.limit, DescriptorCosts{.fixed = c.fixed, .perWorker = c.perWorker});
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, c.want) << c.cpus << " cpus, limit " << c.limit.value_or(0);
  }
}

// The least is 12 + 64 + 3 = 79, so 78 is one short. Limits of 64 and 0 are below the fixed part,
// where a plain unsigned subtraction would wrap to a huge number.
TEST(WorkerCount, RefusesALimitWithoutRoomForOneWorker) {
  const struct {
    std::uint64_t limit;
    const char* want;
  } cases[] = {
      {64, "open file limit 64, at least 79 needed"},
      {78, "open file limit 78, at least 79 needed"},
      {0, "open file limit 0, at least 79 needed"},
  };
  for (const auto& c : cases) {
    auto got = WorkerCount(15, c.limit, DescriptorCosts{.fixed = 12, .perWorker = 3});
    ASSERT_FALSE(got) << c.limit;
    EXPECT_EQ(got.error().text(), c.want);
  }
}

}  // namespace
