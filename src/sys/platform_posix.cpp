// Process-wide settings on POSIX systems.
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "core/reason.hpp"
#include "sys/platform.hpp"

namespace corvane::sys {

// The setting is process-wide: such a write then returns EPIPE in any thread.
void IgnoreBrokenPipeSignal() { std::signal(SIGPIPE, SIG_IGN); }

long ProcessId() { return static_cast<long>(::getpid()); }

void WriteStandardError(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero also ends the loop, as retrying without progress could spin forever.
    if (n <= 0) return;
    // After a short write, say 4 of 10 bytes, the next call sends the remaining 6.
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

Status RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return Error(core::OsReason(errno));
  if (lim.rlim_cur == lim.rlim_max) return {};
  // Raising the soft limit this far needs no privilege; rlim_max goes back unchanged.
  lim.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return Error(core::OsReason(errno));
  return {};
}

std::optional<std::uint64_t> OpenFileLimit() {
  rlimit lim{};
  // RLIM_INFINITY is a marker, which the cast below would pass off as a huge count.
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(lim.rlim_cur);
}

}  // namespace corvane::sys
