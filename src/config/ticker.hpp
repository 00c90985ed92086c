// The schedule of the configuration watcher's ticker.
#pragma once

#include <chrono>

namespace corvane::config {

// The due time of the tick after the one due at `due`, for a ticker that keeps to its
// grid (the start plus whole periods, so that ticks do not drift) and lets at most one
// tick wait while its reader is busy: when `now` is more than one period past `due`, the
// ticks in between are dropped and the next one is the last grid point not after now,
// due at once. period must be positive.
std::chrono::steady_clock::time_point NextTick(std::chrono::steady_clock::time_point due,
                                               std::chrono::steady_clock::time_point now,
                                               std::chrono::steady_clock::duration period);

}  // namespace corvane::config
