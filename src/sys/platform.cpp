/*
 * Flushes the standard streams before _Exit, which runs no exit handlers and need not flush.
 */
#include "sys/platform.hpp"

#include <cstdio>
#include <cstdlib>

namespace corvane::sys {

void EndProcess(int status) {
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace corvane::sys
