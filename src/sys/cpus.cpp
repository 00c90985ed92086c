#include "sys/cpus.hpp"

#include <charconv>
#include <cstdint>
#include <sstream>

namespace corvane::sys {

std::optional<std::size_t> CpusOfQuota(std::string_view cpuMax) {
  const auto space = cpuMax.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  const std::string_view quotaText = cpuMax.substr(0, space);
  std::string_view periodText = cpuMax.substr(space + 1);
  while (!periodText.empty() && (periodText.back() == '\n' || periodText.back() == ' ')) periodText.remove_suffix(1);
  std::uint64_t quota = 0;
  std::uint64_t period = 0;
  const auto [quotaEnd, quotaError] = std::from_chars(quotaText.data(), quotaText.data() + quotaText.size(), quota);
  const auto [periodEnd, periodError] =
      std::from_chars(periodText.data(), periodText.data() + periodText.size(), period);
  // "max" (no quota) fails to parse as a number, like any malformed line.
  if (quotaError != std::errc() || quotaEnd != quotaText.data() + quotaText.size()) return std::nullopt;
  if (periodError != std::errc() || periodEnd != periodText.data() + periodText.size()) return std::nullopt;
  if (quota == 0 || period == 0) return std::nullopt;
  return static_cast<std::size_t>((quota + period - 1) / period);
}

namespace {

// The "0::<path>" line of /proc/self/cgroup: the group in the v2 hierarchy.
std::optional<std::string> unifiedGroup(std::string_view procCgroup) {
  std::istringstream lines{std::string(procCgroup)};
  std::string line;
  while (std::getline(lines, line)) {
    if (line.rfind("0::", 0) == 0) return line.substr(3);
  }
  return std::nullopt;
}

struct Mount {
  std::string root;   // the directory of the hierarchy that is mounted
  std::string point;  // where it is mounted
};

// The cgroup2 line of /proc/self/mountinfo: "<id> <parent> <dev> <root> <point>
// <options> [<optional fields>] - <type> <source> <super options>".
std::optional<Mount> unifiedMount(std::string_view mountinfo) {
  std::istringstream lines{std::string(mountinfo)};
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    std::string id, parent, dev;
    Mount mount;
    fields >> id >> parent >> dev >> mount.root >> mount.point;
    std::string field;
    while (fields >> field && field != "-") {
    }
    std::string type;
    if (fields >> type && type == "cgroup2") return mount;
  }
  return std::nullopt;
}

}  // namespace

std::vector<std::string> CpuMaxFiles(std::string_view mountinfo, std::string_view procCgroup) {
  auto group = unifiedGroup(procCgroup);
  auto mount = unifiedMount(mountinfo);
  if (!group || !mount || group->empty() || group->front() != '/') return {};
  // The group as a path below the mount point.
  std::string relative = *group;
  if (mount->root != "/") {
    if (relative != mount->root && relative.rfind(mount->root + "/", 0) != 0) return {};
    relative = relative.substr(mount->root.size());
  }
  while (!relative.empty() && relative.back() == '/') relative.pop_back();
  std::string point = mount->point;
  while (point.size() > 1 && point.back() == '/') point.pop_back();
  std::vector<std::string> files;
  // Up to the mount point itself: in a container it is the container's own group,
  // which holds the container's quota (the true root of the hierarchy has no such file).
  for (;;) {
    files.push_back(point + relative + "/cpu.max");
    if (relative.empty()) break;
    relative.erase(relative.rfind('/'));
  }
  return files;
}

}  // namespace corvane::sys
