#include "sys/socket_activation.hpp"

#include <charconv>
#include <cstddef>
#include <string_view>

namespace corvane::sys {

namespace {

// A whole decimal number, nothing before or after it.
std::optional<long> decimal(const std::string& text) {
  long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || value < 0) return std::nullopt;
  return value;
}

std::vector<std::string> splitNames(std::string_view names) {
  std::vector<std::string> parts;
  for (;;) {
    const std::size_t colon = names.find(':');
    parts.emplace_back(names.substr(0, colon));
    if (colon == std::string_view::npos) return parts;
    names.remove_prefix(colon + 1);
  }
}

}  // namespace

Result<PassedSockets> ParseActivation(const ActivationVariables& vars, long ownPid) {
  PassedSockets passed;
  if (!vars.fds || !vars.pid) return passed;
  const std::optional<long> pid = decimal(*vars.pid);
  if (!pid) return Error("LISTEN_PID is not a process id: " + *vars.pid);
  if (*pid != ownPid) return passed;
  const std::optional<long> count = decimal(*vars.fds);
  // More than a few thousand is no listening socket set but a garbled number.
  if (!count || *count > 4096) return Error("LISTEN_FDS is not a descriptor count: " + *vars.fds);
  std::vector<std::string> names;
  if (vars.names) {
    names = splitNames(*vars.names);
    if (names.size() != static_cast<std::size_t>(*count)) {
      return Error("LISTEN_FDNAMES names " + std::to_string(names.size()) + " descriptors, LISTEN_FDS counts " +
                   std::to_string(*count));
    }
  } else {
    names.assign(static_cast<std::size_t>(*count), "");
  }
  const bool single = *count == 1;
  for (std::size_t i = 0; i < names.size(); ++i) {
    const int fd = kFirstPassedDescriptor + static_cast<int>(i);
    std::string& name = names[i];
    // systemd names a descriptor without FileDescriptorName= "unknown" (or leaves the
    // list out): alone, it can only be the players' socket.
    if (single && (name.empty() || name == "unknown")) name = "players";
    std::optional<int>* slot = name == "players" ? &passed.players : name == "admin" ? &passed.admin : nullptr;
    if (slot && !*slot) {
      *slot = fd;
    } else {
      passed.unused.emplace_back(fd, std::move(name));
    }
  }
  return passed;
}

}  // namespace corvane::sys
