// Where programs are not run: every call says so.
#include "sys/program.hpp"

namespace corvane::sys {

namespace {

Error unsupported() { return Error("running programs is not supported on this system"); }

}  // namespace

bool CanRunPrograms() noexcept { return false; }

Status CheckExecutable(const std::string&) { return unsupported(); }

Result<ProgramOutcome> RunProgram(const ProgramRun&) { return unsupported(); }

}  // namespace corvane::sys
