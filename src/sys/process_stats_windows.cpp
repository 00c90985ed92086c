// The process's use from GetProcessTimes, K32GetProcessMemoryInfo and
// GetProcessHandleCount. Windows has no limit on open handles to compare with, so
// MaxFiles stays empty.
#include "sys/process_stats.hpp"

// clang-format off
#include <windows.h>
#include <psapi.h>
// clang-format on

namespace corvane::sys {

namespace {

// A FILETIME counts 100-nanosecond intervals.
double ticksOf(const FILETIME& t) {
  return static_cast<double>((static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime);
}

// From 1601-01-01, where FILETIME counts from, to the Unix epoch.
constexpr double kUnixEpochTicks = 116444736000000000.0;
constexpr double kTicksPerSecond = 10'000'000.0;

}  // namespace

ProcessStats ReadProcessStats() {
  ProcessStats out;
  const HANDLE self = GetCurrentProcess();
  FILETIME created, exited, kernel, user;
  if (GetProcessTimes(self, &created, &exited, &kernel, &user)) {
    out.CPUSeconds = (ticksOf(kernel) + ticksOf(user)) / kTicksPerSecond;
    out.StartTimeUnixSeconds = (ticksOf(created) - kUnixEpochTicks) / kTicksPerSecond;
  }
  PROCESS_MEMORY_COUNTERS memory{};
  if (K32GetProcessMemoryInfo(self, &memory, sizeof memory)) out.ResidentBytes = memory.WorkingSetSize;
  DWORD handles = 0;
  if (GetProcessHandleCount(self, &handles)) out.OpenFiles = handles;
  return out;
}

}  // namespace corvane::sys
