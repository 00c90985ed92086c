// What the process uses of the machine, as the metrics page's process families show it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace corvane::sys {

// One reading of the process's use. A figure the platform does not give, or that could
// not be read this time, is nullopt, and its family is left out of the page.
struct ProcessStats {
  std::optional<double> CPUSeconds;            // user and system time, since the start
  std::optional<std::uint64_t> ResidentBytes;  // memory held in RAM (the working set on Windows)
  std::optional<std::uint64_t> OpenFiles;      // descriptors open (handles on Windows)
  std::optional<std::uint64_t> MaxFiles;       // the soft limit on open descriptors
  std::optional<double> StartTimeUnixSeconds;  // when the process started
};

// Reads them now: /proc/self and getrlimit on Linux; GetProcessTimes,
// K32GetProcessMemoryInfo and GetProcessHandleCount on Windows, which has no
// descriptor limit to give; nothing elsewhere. Cheap enough for every scrape.
ProcessStats ReadProcessStats();

// The figures of a /proc/<pid>/stat line, in clock ticks and pages as the kernel
// writes them; nullopt when the line is not of that form. The command name between the
// parentheses may hold spaces and parentheses of its own.
struct ProcStat {
  std::uint64_t UserTicks = 0;
  std::uint64_t SystemTicks = 0;
  std::uint64_t StartTicks = 0;  // after the machine's boot
  std::uint64_t ResidentPages = 0;
};
std::optional<ProcStat> ParseProcStat(std::string_view line);

}  // namespace corvane::sys
