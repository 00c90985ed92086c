#include "sys/process_stats.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

namespace corvane::sys {

std::optional<ProcStat> ParseProcStat(std::string_view line) {
  // The name is the only field that may hold spaces, and it may hold ")" too: the
  // fields start after the last one.
  const std::size_t nameEnd = line.rfind(')');
  if (nameEnd == std::string_view::npos) return std::nullopt;
  line.remove_prefix(nameEnd + 1);
  // Fields counted from the state, the third field of the line: utime is the 14th.
  constexpr int kUser = 14 - 3, kSystem = 15 - 3, kStart = 22 - 3, kResident = 24 - 3;
  ProcStat stat;
  int field = -1;
  while (field < kResident) {
    const std::size_t begin = line.find_first_not_of(' ');
    if (begin == std::string_view::npos) return std::nullopt;
    line.remove_prefix(begin);
    const std::size_t end = std::min(line.find(' '), line.size());
    const std::string_view token = line.substr(0, end);
    line.remove_prefix(end);
    ++field;
    std::uint64_t* into = field == kUser       ? &stat.UserTicks
                          : field == kSystem   ? &stat.SystemTicks
                          : field == kStart    ? &stat.StartTicks
                          : field == kResident ? &stat.ResidentPages
                                               : nullptr;
    if (into == nullptr) continue;
    const auto [rest, ec] = std::from_chars(token.data(), token.data() + token.size(), *into);
    if (ec != std::errc() || rest != token.data() + token.size()) return std::nullopt;
  }
  return stat;
}

}  // namespace corvane::sys
