// Where no way to read the process's use is wired up: every figure is left out, and so
// are the families of the metrics page that show them.
#include "sys/process_stats.hpp"

namespace corvane::sys {

ProcessStats ReadProcessStats() { return {}; }

}  // namespace corvane::sys
