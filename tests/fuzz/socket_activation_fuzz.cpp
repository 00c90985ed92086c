// The socket-activation variables through their parser. The input is up to three lines,
// LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES, a missing line an unset variable. Beyond not
// crashing: what is passed is each descriptor from the first one on exactly once,
// players' and admin's included, and nothing for another process's id.
#include <charconv>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "check.hpp"
#include "sys/socket_activation.hpp"

namespace {

void check(bool ok, const char* what) { corvane::fuzz::Check(ok, "socket_activation", what); }

constexpr long kOwnPid = 4242;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::optional<std::string> lines[3];
  for (auto& line : lines) {
    if (input.empty()) break;
    const std::size_t end = input.find('\n');
    line = std::string(input.substr(0, end));
    input = end == std::string_view::npos ? std::string_view() : input.substr(end + 1);
  }
  const corvane::sys::ActivationVariables vars{lines[0], lines[1], lines[2]};
  const auto passed = corvane::sys::ParseActivation(vars, kOwnPid);
  if (!passed) return 0;
  long pid = -1;
  if (vars.pid) {
    const auto [end, ec] = std::from_chars(vars.pid->data(), vars.pid->data() + vars.pid->size(), pid);
    if (ec != std::errc() || end != vars.pid->data() + vars.pid->size()) pid = -1;
  }
  if (pid != kOwnPid) {
    check(passed->empty(), "sockets passed to another process taken");
    return 0;
  }
  std::set<int> seen;
  const auto take = [&seen](int fd) {
    check(fd >= corvane::sys::kFirstPassedDescriptor, "a descriptor below the first passed one");
    check(seen.insert(fd).second, "a descriptor given twice");
  };
  if (passed->players) take(*passed->players);
  if (passed->admin) take(*passed->admin);
  for (const auto& [fd, name] : passed->unused) take(fd);
  if (!seen.empty()) {
    check(*seen.rbegin() == corvane::sys::kFirstPassedDescriptor + static_cast<int>(seen.size()) - 1,
          "the descriptors are not the ones counted");
  }
  return 0;
}
