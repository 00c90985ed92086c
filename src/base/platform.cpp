/*
 * Adjusts process-wide settings and ends the process; on Windows the two adjustments do nothing.
 */
#include "base/platform.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>

#ifndef _WIN32
#include <cerrno>

#include <sys/resource.h>

#include "base/reason.hpp"
#endif

namespace corvane::base {

#ifdef _WIN32

std::string RaiseOpenFileLimit() { return {}; }

void IgnoreBrokenPipeSignal() {}

#else

// A write to a closed connection then fails with EPIPE instead of ending the process.
void IgnoreBrokenPipeSignal() { std::signal(SIGPIPE, SIG_IGN); }

std::string RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return OsReason(errno);
  if (lim.rlim_cur == lim.rlim_max) return {};
  lim.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return OsReason(errno);
  return {};
}

#endif

void EndProcess(int status) {
  // _Exit runs no destructors or exit handlers and may drop buffered output, so both streams are
  // flushed first.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace corvane::base
