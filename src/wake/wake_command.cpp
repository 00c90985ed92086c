#include "wake/wake_command.hpp"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "logging/log.hpp"
#include "sys/env.hpp"
#include "sys/program.hpp"

namespace corvane::wake {

namespace {

// The program's environment: a fixed search path, so that what it finds does not
// depend on how Corvane was started, and nothing else of Corvane's but the two
// variables programs commonly need.
std::vector<std::string> commandEnvironment(const std::string& server) {
  std::vector<std::string> environment{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
  for (const char* name : {"HOME", "LANG"}) {
    if (std::optional<std::string> value = sys::LookupEnv(name)) environment.push_back(name + ("=" + *value));
  }
  environment.push_back("CORVANE_SERVER=" + server);
  return environment;
}

// Logs every line of output and gives the last one that is not blank.
std::string logLines(const std::string& output, const std::string& server, logging::Logger& log) {
  std::string last;
  std::size_t start = 0;
  while (start < output.size()) {
    std::size_t end = output.find('\n', start);
    if (end == std::string::npos) end = output.size();
    std::string line = output.substr(start, end - start);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) {
      log.debug("wake command output", {{"server", server}, {"output", line}});
      last = std::move(line);
    }
    start = end + 1;
  }
  return last;
}

}  // namespace

std::string WithLastLine(std::string what, const std::string& line) {
  if (!line.empty()) what += ": " + line;
  return what;
}

CommandOutcome RunWakeCommand(const std::string& program, std::string_view verb, const std::string& server,
                              std::chrono::seconds timeout, logging::Logger& log) {
  const sys::ProgramRun run{program, {std::string(verb), server}, commandEnvironment(server), timeout};
  const Result<sys::ProgramOutcome> ran = sys::RunProgram(run);
  CommandOutcome outcome;
  if (!ran) {
    outcome.error = ran.error().text();
    return outcome;
  }
  outcome.lastLine = logLines(ran->output, server, log);
  if (ran->timedOut) {
    outcome.timedOut = true;
    outcome.error = WithLastLine(fmt::format("timed out after {}s", timeout.count()), outcome.lastLine);
  } else if (ran->exitStatus != 0) {
    outcome.error = WithLastLine(fmt::format("exit status {}", ran->exitStatus), outcome.lastLine);
  } else {
    outcome.succeeded = true;
  }
  return outcome;
}

}  // namespace corvane::wake
