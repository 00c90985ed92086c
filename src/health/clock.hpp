// The clocks the health module reads, replaceable so that tests can control time.
#pragma once

#include <chrono>
#include <functional>

namespace corvane::health {

using MonoClock = std::function<std::chrono::steady_clock::time_point()>;
using WallClock = std::function<std::chrono::system_clock::time_point()>;

inline std::chrono::steady_clock::time_point SteadyNow() { return std::chrono::steady_clock::now(); }
inline std::chrono::system_clock::time_point SystemNow() { return std::chrono::system_clock::now(); }

struct Clock {
  WallClock wall = SystemNow;  // for display
  MonoClock mono = SteadyNow;  // for ages and latencies
};

}  // namespace corvane::health
