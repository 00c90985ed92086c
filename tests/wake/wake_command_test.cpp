/*
 * Runs RunWakeCommand against small shell scripts and checks the outcome it returns and the log
 * lines it writes. The fixture gives each test a temporary directory, where a script is written,
 * made executable and run with a verb, a server name, a timeout and the capturing logger. One test
 * covers a successful run, the other runs that fail, time out or cannot start.
 */
#include "wake/wake_command.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/log.hpp"
#include "support/log_lines.hpp"

namespace corvane::wake {
namespace {

using namespace std::chrono_literals;

// A wake program written for one test, and the log lines it caused.
class WakeCommandTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("corvane-wake-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  // Every call overwrites the same file, so run one script before writing the next. The temporary
  // stream closes at the end of its statement, because Linux refuses to execute a file still open
  // for writing.
  std::string program(const std::string& body) {
    const std::string path = (dir_ / "wake").string();
    std::ofstream(path) << "#!/bin/sh\n" << body;
    ::chmod(path.c_str(), 0755);
    return path;
  }
  std::vector<std::string> logs() { return logged_.all(); }

  std::filesystem::path dir_;
  testing::LogLines logged_;
  // Refers into logged_, so it must stay declared after it.
  logging::Logger& log_ = logged_.logger;
};

TEST_F(WakeCommandTest, RunsWithTheVerbTheNameAndACleanEnvironment) {
  ::setenv("HOME", "/home/corvane-test", 1);
  ::setenv("CORVANE_ADMIN_TOKEN", "secret", 1);
  const std::string path = program(
      "echo \"args=$# $1 $2\"\n"
      "echo \"path=$PATH home=$HOME server=$CORVANE_SERVER token=${CORVANE_ADMIN_TOKEN:-none}\"\n"
      "echo\n");
  const CommandOutcome ran = RunWakeCommand(path, "start", "my.world", 10s, log_);
  ::unsetenv("CORVANE_ADMIN_TOKEN");
  EXPECT_TRUE(ran.succeeded) << ran.error;
  // HOME passes through, while the token set above does not reach the script. The script's final
  // blank echo neither replaces this line nor adds a log entry.
  EXPECT_EQ(ran.lastLine, "path=/usr/sbin:/usr/bin:/sbin:/bin home=/home/corvane-test server=my.world token=none");
  EXPECT_EQ(logs(),
            (std::vector<std::string>{
                R"(level=DEBUG msg="wake command output" server=my.world output="args=2 start my.world")",
                "level=DEBUG msg=\"wake command output\" server=my.world output=\"path=/usr/sbin:/usr/bin:/sbin:/bin "
                "home=/home/corvane-test server=my.world token=none\"",
            }));
}

TEST_F(WakeCommandTest, SaysHowAFailedRunEndedWithItsLastLine) {
  // Output on stderr counts as the last line too, and a silent script leaves just the status. A
  // shell killed by signal 9 is expected as 128 + 9 = 137.
  const struct {
    std::string body;
    std::chrono::seconds timeout;
    bool timedOut;
    std::string error;
  } cases[] = {
      {"echo starting\necho 'unit not found' >&2\nexit 5\n", 10s, false, "exit status 5: unit not found"},
      {"exit 1\n", 10s, false, "exit status 1"},
      {"kill -KILL $$\n", 10s, false, "exit status 137"},
      {"echo waiting\nexec sleep 1000\n", 1s, true, "timed out after 1s: waiting"},
  };
  for (const auto& c : cases) {
    const CommandOutcome ran = RunWakeCommand(program(c.body), "stop", "lobby", c.timeout, log_);
    EXPECT_FALSE(ran.succeeded);
    EXPECT_EQ(ran.timedOut, c.timedOut) << c.body;
    EXPECT_EQ(ran.error, c.error) << c.body;
  }
  // No script was written at this path, so the error carries the system's text instead of an exit
  // status.
  const CommandOutcome missing = RunWakeCommand((dir_ / "missing").string(), "start", "lobby", 1s, log_);
  EXPECT_FALSE(missing.succeeded);
  EXPECT_EQ(missing.error, (dir_ / "missing").string() + ": No such file or directory");
}

}  // namespace
}  // namespace corvane::wake
