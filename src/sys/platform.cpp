#include "sys/platform.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#ifndef _WIN32
#include <cerrno>

#include <sys/resource.h>
#include <unistd.h>

#include "core/reason.hpp"
#endif

namespace corvane::sys {

#ifdef _WIN32

std::string RaiseOpenFileLimit() { return {}; }

std::optional<std::uint64_t> OpenFileLimit() { return std::nullopt; }

void IgnoreBrokenPipeSignal() {}

// Standard error is in text mode: the C runtime turns line feeds into CR LF.
void WriteStandardError(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

#else

void IgnoreBrokenPipeSignal() { std::signal(SIGPIPE, SIG_IGN); }

void WriteStandardError(std::string_view text) {
  while (!text.empty()) {
    const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return core::OsReason(errno);
  if (lim.rlim_cur == lim.rlim_max) return {};
  lim.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return core::OsReason(errno);
  return {};
}

std::optional<std::uint64_t> OpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return std::nullopt;
  return static_cast<std::uint64_t>(lim.rlim_cur);
}

#endif

void EndProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace corvane::sys
