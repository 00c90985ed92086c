// Upgrades on POSIX systems: fork, then exec of the program's file in the child. The
// child may only make async-signal-safe calls between the two (the parent has threads,
// one of which may hold the allocator's lock), so everything it needs is made before
// the fork, and the child itself only moves descriptors, writes its own pid into the
// LISTEN_PID entry made for it, and executes.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include "app/upgrade.hpp"
#include "core/reason.hpp"
#include "sys/env.hpp"
#include "sys/socket_activation.hpp"

extern char** environ;  // NOLINT: POSIX names it so

namespace corvane::app {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kReadyVariable = "CORVANE_UPGRADE_READY_FD";

// Variables of this process's own start that the successor gets afresh.
bool handedAfresh(std::string_view entry) {
  for (std::string_view key : {"LISTEN_PID=", "LISTEN_FDS=", "LISTEN_FDNAMES=", "CORVANE_UPGRADE_READY_FD="}) {
    if (entry.starts_with(key)) return true;
  }
  return false;
}

// What the child needs between fork and exec, made before the fork. Not to be moved
// once made: argv and envp point into it.
struct ExecPlan {
  std::string program;
  std::vector<std::string> argStrings;
  std::vector<std::string> envStrings;
  std::vector<char*> argv;
  std::vector<char*> envp;
  std::vector<int> sources;  // the sockets, then the ready channel's writing end
  // The LISTEN_PID entry, its digits written by the child.
  std::array<char, 40> listenPid{"LISTEN_PID="};
  int closeLimit = 0;  // where the closing loop stops, without close_range
};

constexpr std::size_t kPidStart = std::string_view("LISTEN_PID=").size();

// "KEY=value".
std::string variable(std::string_view key, std::string_view value) {
  std::string entry;
  entry.reserve(key.size() + 1 + value.size());
  entry.append(key).append("=").append(value);
  return entry;
}

// Fills plan in place: its pointers point into it.
void planExec(ExecPlan& plan, const StartImage& image, std::span<const HandedSocket> sockets, int readyEnd) {
  plan.program = image.program;
  plan.argStrings = image.args;
  for (const std::string& entry : image.env) {
    if (!handedAfresh(entry)) plan.envStrings.push_back(entry);
  }
  std::string names;
  for (const HandedSocket& socket : sockets) {
    if (!names.empty()) names += ':';
    names += socket.name;
    plan.sources.push_back(socket.fd);
  }
  plan.sources.push_back(readyEnd);
  plan.envStrings.push_back(variable("LISTEN_FDS", std::to_string(sockets.size())));
  plan.envStrings.push_back(variable("LISTEN_FDNAMES", names));
  plan.envStrings.push_back(
      variable(kReadyVariable, std::to_string(sys::kFirstPassedDescriptor + static_cast<int>(sockets.size()))));
  for (std::string& arg : plan.argStrings) plan.argv.push_back(arg.data());
  plan.argv.push_back(nullptr);
  for (std::string& entry : plan.envStrings) plan.envp.push_back(entry.data());
  plan.envp.push_back(plan.listenPid.data());
  plan.envp.push_back(nullptr);
  rlimit lim{};
  plan.closeLimit = getrlimit(RLIMIT_NOFILE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY
                        ? static_cast<int>(std::min<rlim_t>(lim.rlim_cur, 1 << 20))
                        : 1 << 16;
}

// In the child, after fork: async-signal-safe calls only. Never returns.
[[noreturn]] void execInChild(ExecPlan& plan) {
  const int count = static_cast<int>(plan.sources.size());
  const int firstFree = sys::kFirstPassedDescriptor + count;
  // Moved above every target first, so that placing one cannot overwrite another not
  // yet placed; dup2 then gives descriptors without close-on-exec.
  std::array<int, 16> moved{};
  if (count > static_cast<int>(moved.size())) _exit(127);
  for (int i = 0; i < count; ++i) {
    moved[i] = ::fcntl(plan.sources[i], F_DUPFD, firstFree);
    if (moved[i] < 0) _exit(127);
  }
  for (int i = 0; i < count; ++i) {
    if (::dup2(moved[i], sys::kFirstPassedDescriptor + i) < 0) _exit(127);
  }
  // Every other descriptor of the parent: its relays, its event loops, its files. Asio
  // makes sockets without close-on-exec, so exec alone would not close them.
  if (::close_range(static_cast<unsigned>(firstFree), ~0U, 0) != 0) {
    for (int fd = firstFree; fd < plan.closeLimit; ++fd) ::close(fd);
  }
  // The pid's digits, made backwards, then written after "LISTEN_PID=".
  char digits[20];
  std::size_t length = 0;
  for (long pid = static_cast<long>(::getpid()); pid > 0 && length < sizeof digits; pid /= 10) {
    digits[length++] = static_cast<char>('0' + pid % 10);
  }
  for (std::size_t i = 0; i < length; ++i) plan.listenPid[kPidStart + i] = digits[length - 1 - i];
  plan.listenPid[kPidStart + length] = '\0';
  // The successor starts as a process of its own would: no signal blocked or ignored.
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  ::signal(SIGPIPE, SIG_DFL);
  ::execve(plan.program.c_str(), plan.argv.data(), plan.envp.data());
  _exit(127);
}

std::string describeEnd(int status) {
  if (WIFEXITED(status)) return "new process exited with status " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) return "new process ended by signal " + std::to_string(WTERMSIG(status));
  return "new process ended";
}

// An upgrade waiting for its successor: the channel's reading end, and the time limit.
struct Pending {
  Pending(asio::io_context& context, int readEnd, pid_t pid, std::function<void(Status)> done)
      : channel(context, readEnd), timer(context), pid(pid), done(std::move(done)) {}

  void succeed() {
    if (finished) return;
    finished = true;
    timer.cancel();
    channel.close();
    done(Status{});
  }

  // Kills the successor (harmless once it has ended), reaps it and reports why.
  void fail(std::string reason) {
    if (finished) return;
    finished = true;
    timer.cancel();
    boost::system::error_code ignored;
    channel.close(ignored);
    ::kill(pid, SIGKILL);
    int status = 0;
    pid_t reaped;
    do {
      reaped = ::waitpid(pid, &status, 0);
    } while (reaped < 0 && errno == EINTR);
    if (reason.empty()) reason = reaped == pid ? describeEnd(status) : "new process ended";
    done(Error(std::move(reason)));
  }

  asio::posix::stream_descriptor channel;
  asio::steady_timer timer;
  const pid_t pid;
  std::function<void(Status)> done;
  bool finished = false;
  char byte = 0;
};

}  // namespace

Result<StartImage> CaptureStartImage(int argc, char** argv) {
  std::error_code ec;
  const std::filesystem::path program = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Error("/proc/self/exe: " + core::ReasonOf(boost::system::error_code(ec)));
  StartImage image{program.string(), {}, {}};
  for (int i = 0; i < argc; ++i) image.args.emplace_back(argv[i]);
  for (char** entry = environ; entry && *entry; ++entry) image.env.emplace_back(*entry);
  return image;
}

Result<StartedSuccessor> StartSuccessor(asio::io_context& context, const StartImage& image,
                                        std::span<const HandedSocket> sockets,
                                        std::chrono::steady_clock::duration timeout, std::function<void(Status)> done) {
  int channel[2];
  if (::pipe2(channel, O_CLOEXEC) != 0) return Error("readiness pipe: " + core::OsReason(errno));
  ExecPlan plan;
  planExec(plan, image, sockets, channel[1]);
  const pid_t pid = ::fork();
  if (pid == 0) execInChild(plan);
  const int forkError = errno;
  ::close(channel[1]);
  if (pid < 0) {
    ::close(channel[0]);
    return Error("fork: " + core::OsReason(forkError));
  }
  auto pending = std::make_shared<Pending>(context, channel[0], pid, std::move(done));
  // One byte is the successor's word that it serves; the end of the pipe without it
  // means it ended (or closed the channel) first.
  pending->channel.async_read_some(asio::buffer(&pending->byte, 1),
                                   [pending](const boost::system::error_code& ec, std::size_t n) {
                                     if (ec == asio::error::operation_aborted) return;
                                     if (!ec && n == 1) return pending->succeed();
                                     pending->fail("");
                                   });
  pending->timer.expires_after(timeout);
  pending->timer.async_wait([pending, timeout](const boost::system::error_code& ec) {
    if (ec) return;
    pending->fail("new process not ready within " +
                  std::to_string(std::chrono::duration_cast<std::chrono::seconds>(timeout).count()) + " s");
  });
  return StartedSuccessor{static_cast<long>(pid), [pending] { pending->fail("abandoned"); }};
}

std::optional<int> TakeReadyChannel() {
  const std::string key(kReadyVariable);
  const std::optional<std::string> value = sys::LookupEnv(key);
  sys::UnsetEnv(key);
  if (!value) return std::nullopt;
  int fd = -1;
  const auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), fd);
  if (ec != std::errc() || end != value->data() + value->size() || fd < 0) return std::nullopt;
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

void TellPredecessorReady(int channel) {
  const char ready = '1';
  ssize_t written;
  do {
    written = ::write(channel, &ready, 1);
  } while (written < 0 && errno == EINTR);
  ::close(channel);
}

}  // namespace corvane::app
