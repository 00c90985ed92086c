/*
 * Shares the descriptors left after the fixed and reserved ones among workers, capped by the CPUs.
 */
#include "sys/worker_budget.hpp"

#include <algorithm>
#include <string>

namespace corvane::sys {

Result<std::size_t> WorkerCount(std::size_t cpus, std::optional<std::uint64_t> openFileLimit,
                                const DescriptorCosts& costs) {
  cpus = std::max<std::size_t>(cpus, 1);
  if (!openFileLimit) return cpus;
  const std::uint64_t perWorker = std::max<std::size_t>(costs.perWorker, 1);
  const std::uint64_t needed = costs.fixed + costs.reserve + perWorker;
  // Passing this check keeps the unsigned subtraction below from wrapping and makes the quotient
  // at least 1.
  if (*openFileLimit < needed) {
    return Error("open file limit " + std::to_string(*openFileLimit) + ", at least " + std::to_string(needed) +
                 " needed");
  }
  // With limit 100, fixed 20, reserve 64 and 10 per worker, 16 / 10 gives 1 worker even on 8 CPUs.
  const std::uint64_t fitting = (*openFileLimit - costs.fixed - costs.reserve) / perWorker;
  return static_cast<std::size_t>(std::min<std::uint64_t>(cpus, fitting));
}

}  // namespace corvane::sys
