#include "sys/program.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

namespace corvane::sys {
namespace {

using namespace std::chrono_literals;

ProgramOutcome shell(const std::string& script, std::vector<std::string> environment = {"PATH=/usr/bin:/bin"},
                     std::chrono::milliseconds timeout = 30s) {
  auto ran = RunProgram({"/bin/sh", {"-c", script}, std::move(environment), timeout});
  EXPECT_TRUE(ran) << (ran ? "" : ran.error().text());
  return ran ? *ran : ProgramOutcome{};
}

TEST(RunProgram, GivesTheExitStatusAndBothOutputsTogether) {
  const ProgramOutcome outcome = shell("echo out; echo err >&2; exit 3");
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.exitStatus, 3);
  EXPECT_EQ(outcome.output, "out\nerr\n");
  EXPECT_EQ(shell("kill -TERM $$").exitStatus, 128 + SIGTERM);
}

TEST(RunProgram, KeepsTheFirstBytesOfALongOutputAndReadsTheRest) {
  // Far more than a pipe holds: the program ends only if all of it is read.
  const ProgramOutcome outcome = shell("head -c 1000000 /dev/zero | tr '\\0' x; exit 0");
  EXPECT_EQ(outcome.exitStatus, 0);
  EXPECT_EQ(outcome.output, std::string(4096, 'x'));
}

TEST(RunProgram, StartsWithNothingButWhatItIsGiven) {
  // A descriptor of this process without close-on-exec, and a variable of its own.
  const int leaked = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaked, 3);
  ::setenv("CORVANE_TEST_LEAK", "1", 1);
  const ProgramOutcome outcome = shell(
      "ls /proc/$$/fd | tr '\\n' ' '; echo; readlink /proc/$$/fd/0; env | sort | tr '\\n' ' '; echo;"
      "test \"$(cut -d' ' -f5 /proc/$$/stat)\" = $$ && echo own group",
      {"PATH=/usr/bin:/bin", "CORVANE_SERVER=lobby"});
  ::close(leaked);
  ::unsetenv("CORVANE_TEST_LEAK");
  std::istringstream lines(outcome.output);
  std::string descriptors, input, environment, group;
  std::getline(lines, descriptors);
  std::getline(lines, input);
  std::getline(lines, environment);
  std::getline(lines, group);
  EXPECT_EQ(descriptors, "0 1 2 ");
  EXPECT_EQ(input, "/dev/null");
  EXPECT_NE(environment.find("CORVANE_SERVER=lobby "), std::string::npos) << environment;
  EXPECT_EQ(environment.find("CORVANE_TEST_LEAK"), std::string::npos) << environment;
  EXPECT_EQ(group, "own group");
}

TEST(RunProgram, KillsTheWholeGroupAtTheTimeout) {
  const auto dir = std::filesystem::temp_directory_path() / ("corvane-program-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string pidFile = (dir / "child").string();
  // A child of its own that keeps the output open, and the program waits for it.
  const ProgramOutcome outcome = shell("sleep 1000 & echo $! > " + pidFile + "; echo started; wait", {}, 300ms);
  EXPECT_TRUE(outcome.timedOut);
  EXPECT_EQ(outcome.output, "started\n");
  std::ifstream file(pidFile);
  pid_t child = 0;
  file >> child;
  ASSERT_GT(child, 0);
  // Killed: gone, or a zombie until its new parent reaps it. A SIGKILL takes effect
  // when the child is next scheduled, so on a loaded machine it may still be running
  // for a moment after the group was signalled.
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::string state;
  for (;;) {
    std::ifstream stat("/proc/" + std::to_string(child) + "/stat");
    std::string pid, name;
    state.clear();
    if (!(stat >> pid >> name >> state) || state == "Z" || std::chrono::steady_clock::now() > deadline) break;
    ::usleep(10'000);
  }
  EXPECT_TRUE(state.empty() || state == "Z") << state;
  std::filesystem::remove_all(dir);
}

TEST(RunProgram, AProgramThatLeavesAChildRunningIsDoneWhenItExits) {
  // The child keeps the output open; the program itself has ended.
  const ProgramOutcome outcome = shell("sleep 5 & echo $!", {}, 30s);
  EXPECT_FALSE(outcome.timedOut);
  EXPECT_EQ(outcome.exitStatus, 0);
  const pid_t child = std::stoi(outcome.output);
  ::kill(child, SIGKILL);
}

TEST(CheckExecutable, SaysWhatAPathIsNot) {
  const auto dir = std::filesystem::temp_directory_path() / ("corvane-check-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const std::string plain = (dir / "plain").string();
  std::ofstream(plain) << "#!/bin/sh\n";
  struct Case {
    std::string path;
    std::string error;  // empty: accepted
  };
  const Case cases[] = {
      {"/bin/sh", ""},
      {"bin/sh", "bin/sh: not an absolute path"},
      {"", ": not an absolute path"},
      {dir.string(), dir.string() + ": not a regular file"},
      {plain, plain + ": Permission denied"},
      {(dir / "missing").string(), (dir / "missing").string() + ": No such file or directory"},
  };
  for (const Case& c : cases) {
    const Status checked = CheckExecutable(c.path);
    EXPECT_EQ(checked ? std::string() : checked.error().text(), c.error) << c.path;
  }
  const auto missing = RunProgram({(dir / "missing").string(), {}, {}, 1s});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().text(), (dir / "missing").string() + ": No such file or directory");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace corvane::sys
