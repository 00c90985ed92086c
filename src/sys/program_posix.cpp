// Programs through posix_spawn: the descriptors, process group and signal state are
// set in the child by the spawn itself, so nothing runs between fork and exec in this
// multi-threaded process, and a program that cannot be executed is an error of the
// call, not an exit status.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "sys/program.hpp"

namespace corvane::sys {

namespace {

using Clock = std::chrono::steady_clock;

// How often a program that has not closed its output is looked at for having ended:
// its own children may keep the output open long after it exits.
constexpr auto kExitCheck = std::chrono::milliseconds(50);

Error systemError(const std::string& what, int err) { return Error(what + ": " + std::strerror(err)); }

std::vector<char*> cStrings(const std::vector<std::string>& words, const std::string* first = nullptr) {
  std::vector<char*> out;
  if (first != nullptr) out.push_back(const_cast<char*>(first->c_str()));
  for (const std::string& word : words) out.push_back(const_cast<char*>(word.c_str()));
  out.push_back(nullptr);
  return out;
}

int exitStatusOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// The spawn's settings, released on every path.
struct SpawnSettings {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  SpawnSettings() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attributes);
  }
  ~SpawnSettings() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
  }
  SpawnSettings(const SpawnSettings&) = delete;
  SpawnSettings& operator=(const SpawnSettings&) = delete;
};

// Takes what waits in the pipe; false at its end or on an error.
bool readSome(int fd, ProgramOutcome& outcome, std::size_t kept) {
  char buffer[4096];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  if (n < 0) return errno == EINTR || errno == EAGAIN;
  if (n == 0) return false;
  const std::size_t room = kept > outcome.output.size() ? kept - outcome.output.size() : 0;
  outcome.output.append(buffer, std::min(room, static_cast<std::size_t>(n)));
  return true;
}

}  // namespace

bool CanRunPrograms() noexcept { return true; }

Status CheckExecutable(const std::string& path) {
  if (path.empty() || path.front() != '/') return Error(path + ": not an absolute path");
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return systemError(path, errno);
  if (!S_ISREG(info.st_mode)) return Error(path + ": not a regular file");
  if (::access(path.c_str(), X_OK) != 0) return systemError(path, errno);
  return Status{};
}

Result<ProgramOutcome> RunProgram(const ProgramRun& run) {
  // Said before the spawn: where the spawn cannot report a failed exec (under an
  // emulator's clone, say) the program would otherwise seem to run and exit 127.
  if (Status runnable = CheckExecutable(run.path); !runnable) return runnable.error();
  int output[2];
  if (::pipe2(output, O_CLOEXEC) != 0) return systemError("pipe", errno);
  SpawnSettings settings;
  posix_spawn_file_actions_addopen(&settings.actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&settings.actions, output[1], 1);
  posix_spawn_file_actions_adddup2(&settings.actions, output[1], 2);
  // Every other descriptor closes, whether or not it was opened close-on-exec.
  posix_spawn_file_actions_addclosefrom_np(&settings.actions, 3);
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setflags(&settings.attributes,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  posix_spawnattr_setpgroup(&settings.attributes, 0);
  posix_spawnattr_setsigmask(&settings.attributes, &none);
  posix_spawnattr_setsigdefault(&settings.attributes, &all);

  std::vector<char*> argv = cStrings(run.arguments, &run.path);
  std::vector<char*> envp = cStrings(run.environment);
  pid_t pid = 0;
  const int spawned =
      ::posix_spawn(&pid, run.path.c_str(), &settings.actions, &settings.attributes, argv.data(), envp.data());
  ::close(output[1]);
  if (spawned != 0) {
    ::close(output[0]);
    return systemError(run.path, spawned);
  }

  ProgramOutcome outcome;
  const Clock::time_point deadline = Clock::now() + run.timeout;
  bool open = true;
  bool ended = false;
  int status = 0;
  for (;;) {
    if (!ended && ::waitpid(pid, &status, WNOHANG) == pid) ended = true;
    if (ended) {
      // Ended: what it wrote is in the pipe already; its children keep nothing waiting.
      ::fcntl(output[0], F_SETFL, O_NONBLOCK);
      while (open && readSome(output[0], outcome, run.outputKept)) {
        pollfd ready{output[0], POLLIN, 0};
        if (::poll(&ready, 1, 0) <= 0) break;
      }
      break;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) {
      outcome.timedOut = true;
      ::kill(-pid, SIGKILL);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    pollfd ready{output[0], POLLIN, 0};
    const int waited = open ? ::poll(&ready, 1, static_cast<int>(std::min(left, kExitCheck).count()))
                            : ::poll(nullptr, 0, static_cast<int>(std::min(left, kExitCheck).count()));
    if (waited > 0 && open) open = readSome(output[0], outcome, run.outputKept);
  }
  ::close(output[0]);
  outcome.exitStatus = outcome.timedOut ? -1 : exitStatusOf(status);
  return outcome;
}

}  // namespace corvane::sys
