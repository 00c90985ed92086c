// The few operating-system specific pieces: platform_posix.cpp and
// platform_windows.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace corvane::sys {

// Raises the soft limit on open files to the hard limit (POSIX); a no-op where there is
// no such limit. A proxy holds two sockets per player, so the usual soft limit of 1024
// would cap it at a few hundred players. Fails with the system's reason.
Status RaiseOpenFileLimit();

// The soft limit on open files (POSIX); nullopt where there is none, or it is infinite.
std::optional<std::uint64_t> OpenFileLimit();

// Makes a write to a connection the peer has closed fail with an error instead of
// ending the process (SIGPIPE on POSIX). splice(2) cannot ask for that per call, as
// send(2) can with MSG_NOSIGNAL. A no-op where there is no such signal.
void IgnoreBrokenPipeSignal();

// Writes all of `text` to standard error, in one call where the system allows (POSIX:
// write(2) on the descriptor, no stdio lock or buffer). Errors are ignored: there is
// nowhere left to report them.
void WriteStandardError(std::string_view text);

// This process's id.
long ProcessId();

// Ends the process at once with `status`, after flushing standard output and error,
// without running destructors: background tasks and open connections end with the
// process instead of being waited for (a name lookup in progress cannot be
// interrupted, so waiting for it could hold up shutdown for seconds).
[[noreturn]] void EndProcess(int status);

}  // namespace corvane::sys
