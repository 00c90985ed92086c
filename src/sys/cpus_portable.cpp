// Systems without an affinity or quota interface here: the hardware threads.
#include <algorithm>
#include <thread>

#include "sys/cpus.hpp"

namespace corvane::sys {

std::size_t UsableCpus() { return std::max(1u, std::thread::hardware_concurrency()); }

}  // namespace corvane::sys
