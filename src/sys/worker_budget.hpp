// How many worker threads fit into the process's limits: no more than the CPUs it may
// use, and few enough that their descriptors leave room for connections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "core/result.hpp"

namespace corvane::sys {

struct DescriptorCosts {
  std::size_t fixed = 0;      // held by the process at idle apart from the workers
  std::size_t perWorker = 0;  // held by each worker (its event loop and listener share)
  std::size_t reserve = 64;   // kept free for connections whatever the worker count
};

// min(cpus, (limit - fixed - reserve) / perWorker) workers, at least one. No limit
// (nullopt) means the CPUs alone decide. When even one worker does not fit, the error
// reads "open file limit <limit>, at least <needed> needed".
Result<std::size_t> WorkerCount(std::size_t cpus, std::optional<std::uint64_t> openFileLimit,
                                const DescriptorCosts& costs);

}  // namespace corvane::sys
