// Running an operator's program: no shell, a process group of its own, nothing inherited
// but what is given. program_posix.cpp; program_none.cpp where processes cannot be run
// this way.
#pragma once

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace corvane::sys {

// Whether RunProgram can run programs on this system.
bool CanRunPrograms() noexcept;

struct ProgramRun {
  std::string path;                      // absolute; run as is, never looked up
  std::vector<std::string> arguments;    // after the path, each one word
  std::vector<std::string> environment;  // "NAME=value", the whole environment
  std::chrono::milliseconds timeout{0};  // then the whole process group is killed
  std::size_t outputKept = 4096;         // bytes of output kept; the rest is read and dropped
};

struct ProgramOutcome {
  bool timedOut = false;  // killed at the timeout; exitStatus is then meaningless
  int exitStatus = 0;     // the status it exited with, or 128 + the signal that ended it
  std::string output;     // its standard output and error together, at most outputKept bytes
};

// Runs run.path with standard input from the null device, standard output and error
// into one pipe, no other descriptor, in a new process group, and waits for it to end
// or for the timeout. What its own children leave running in the group goes with it at
// the timeout. Blocks the calling thread: call it off the I/O threads. An error when
// the program could not be started (not found, not executable, out of resources).
Result<ProgramOutcome> RunProgram(const ProgramRun& run);

// The executable at path, checked for being absolute, a regular file and executable by
// this process; an error saying which it is not.
Status CheckExecutable(const std::string& path);

}  // namespace corvane::sys
