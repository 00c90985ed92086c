// The process's use from /proc/self (stat, fd) and /proc/stat (the boot time), as the
// Prometheus client libraries read it.
#include "sys/process_stats.hpp"

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "sys/platform.hpp"

namespace corvane::sys {

namespace {

std::optional<std::string> readText(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text(std::istreambuf_iterator<char>(in), {});
  if (in.bad()) return std::nullopt;
  return text;
}

// The boot time in Unix seconds, from the "btime" line of /proc/stat.
std::optional<std::uint64_t> bootTime() {
  const std::optional<std::string> text = readText("/proc/stat");
  if (!text) return std::nullopt;
  const std::size_t at = text->find("\nbtime ");
  if (at == std::string::npos) return std::nullopt;
  unsigned long long seconds = 0;
  if (std::sscanf(text->c_str() + at + 1, "btime %llu", &seconds) != 1) return std::nullopt;
  return seconds;
}

// The entries of /proc/self/fd but the one the listing itself holds open.
std::optional<std::uint64_t> openDescriptors() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return std::nullopt;
  const std::string own = std::to_string(dirfd(dir));
  std::uint64_t count = 0;
  while (const dirent* entry = readdir(dir)) {
    if (entry->d_name[0] == '.' || own == entry->d_name) continue;
    ++count;
  }
  closedir(dir);
  return count;
}

}  // namespace

ProcessStats ReadProcessStats() {
  ProcessStats out;
  out.OpenFiles = openDescriptors();
  out.MaxFiles = OpenFileLimit();
  const long ticks = sysconf(_SC_CLK_TCK);
  const long page = sysconf(_SC_PAGESIZE);
  const std::optional<std::string> line = readText("/proc/self/stat");
  const std::optional<ProcStat> stat = line ? ParseProcStat(*line) : std::nullopt;
  if (!stat || ticks <= 0) return out;
  out.CPUSeconds = static_cast<double>(stat->UserTicks + stat->SystemTicks) / static_cast<double>(ticks);
  if (page > 0) out.ResidentBytes = stat->ResidentPages * static_cast<std::uint64_t>(page);
  if (const std::optional<std::uint64_t> boot = bootTime()) {
    out.StartTimeUnixSeconds =
        static_cast<double>(*boot) + static_cast<double>(stat->StartTicks) / static_cast<double>(ticks);
  }
  return out;
}

}  // namespace corvane::sys
