// Process-wide settings on Windows: no open-file limit and no SIGPIPE.
#include <cstdio>

#include <process.h>

#include "sys/platform.hpp"

namespace corvane::sys {

Status RaiseOpenFileLimit() { return {}; }

std::optional<std::uint64_t> OpenFileLimit() { return std::nullopt; }

void IgnoreBrokenPipeSignal() {}

long ProcessId() { return static_cast<long>(::_getpid()); }

// Standard error is in text mode: the C runtime turns line feeds into CR LF.
void WriteStandardError(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
}

}  // namespace corvane::sys
