#include "base/platform.hpp"

#ifndef _WIN32
#include <cerrno>

#include <sys/resource.h>

#include "base/reason.hpp"
#endif

namespace corvane::base {

#ifdef _WIN32

std::string RaiseOpenFileLimit() { return {}; }

#else

std::string RaiseOpenFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return OsReason(errno);
  if (lim.rlim_cur == lim.rlim_max) return {};
  lim.rlim_cur = lim.rlim_max;
  if (setrlimit(RLIMIT_NOFILE, &lim) != 0) return OsReason(errno);
  return {};
}

#endif

}  // namespace corvane::base
