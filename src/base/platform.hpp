// The few operating-system specific pieces, each with a portable fallback.
#pragma once

#include <string>

namespace corvane::base {

// Raises the soft limit on open files to the hard limit (POSIX); a no-op where there is
// no such limit. A proxy holds two sockets per player, so the usual soft limit of 1024
// would cap it at a few hundred players. Gives a description of a failure, or "".
std::string RaiseOpenFileLimit();

}  // namespace corvane::base
