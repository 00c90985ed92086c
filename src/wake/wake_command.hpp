// The operator's wake command: the one program that starts and stops servers that
// sleep, named on the command line and never by the configuration.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace corvane::logging {
class Logger;
}

namespace corvane::wake {

// What one run of the wake command came to: success, or the text a failure is logged
// with ("exit status N: <last line>", "timed out after Ns: <last line>", or why it could
// not be started), and whether it was the timeout.
struct CommandOutcome {
  bool succeeded = false;
  bool timedOut = false;
  std::string error;
  std::string lastLine;  // of its output, blank lines aside
};

// what, with ": " and the line after it when the line is not empty.
std::string WithLastLine(std::string what, const std::string& line);

// Runs `program verb server` (verb "start" or "stop") as sys::RunProgram does, with
// PATH=/usr/sbin:/usr/bin:/sbin:/bin, HOME and LANG from this process's environment
// when set, and CORVANE_SERVER=server; kills its process group after timeout. Each line
// of its output (at most the first 4 KiB) is logged as DEBUG "wake command output"
// with server and output. Blocks the calling thread.
CommandOutcome RunWakeCommand(const std::string& program, std::string_view verb, const std::string& server,
                              std::chrono::seconds timeout, logging::Logger& log);

}  // namespace corvane::wake
