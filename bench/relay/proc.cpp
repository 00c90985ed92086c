/*
 * Starts a program, waits until it accepts connections on a loopback port, and measures processes
 * through /proc. Spawn hands back a Child that owns the process, and its pid is what the measuring
 * functions take. Those keep no state: each call reads /proc afresh, so a cost over time is the
 * difference between two calls.
 */
#include "proc.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

extern char** environ;

namespace corvane::bench {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The parent's pid and the CPU times of one process, from /proc/<pid>/stat.
struct Stat {
  pid_t parent = 0;
  CpuTime cpu;
};

std::optional<Stat> statOf(const std::string& pid) {
  std::ifstream in("/proc/" + pid + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold spaces.
  const auto close = text.rfind(')');
  // A process that has gone leaves the text empty, so no parenthesis is found; the size check
  // keeps substr from throwing on a cut-off line.
  if (close == std::string::npos || close + 2 > text.size()) return std::nullopt;
  std::istringstream fields(text.substr(close + 2));
  std::string skip;
  Stat stat;
  fields >> skip >> stat.parent;  // the state, then the parent
  // The parent is field 4, so skipping 5 to 13 leaves utime (14) and stime (15) next.
  for (int field = 5; field < 14; ++field) fields >> skip;
  double utime = 0;
  double stime = 0;
  fields >> utime >> stime;
  const auto tick = static_cast<double>(sysconf(_SC_CLK_TCK));
  // Clock ticks become seconds: 250 ticks at 100 per second give 2.5.
  stat.cpu = {utime / tick, stime / tick};
  return stat;
}

long fieldKiB(const std::string& path, std::string_view field) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + field.size(), nullptr, 10);
  }
  return 0;
}

bool accepts(unsigned short port) {
  asio::io_context context;
  tcp::socket s(context);
  boost::system::error_code ec;
  s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), ec);
  return !ec;
}

}  // namespace

CpuTime CpuTimes(pid_t pid) {
  CpuTime sum;
  const auto own = statOf(std::to_string(pid));
  if (!own) return sum;
  sum = own->cpu;
  // The children's times only reach the parent's stat once they end, so the running
  // ones are looked up among every process.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    // Only direct children count, and one that ended since the listing is skipped.
    if (const auto child = statOf(name); child && child->parent == pid) {
      sum.user += child->cpu.user;
      sum.system += child->cpu.system;
    }
  }
  return sum;
}

double CpuSeconds(pid_t pid) { return CpuTimes(pid).total(); }

Memory MemoryOf(pid_t pid) {
  const std::string base = "/proc/" + std::to_string(pid);
  return {fieldKiB(base + "/status", "VmRSS:"), fieldKiB(base + "/smaps_rollup", "Pss:")};
}

long OpenDescriptors(pid_t pid) {
  long n = 0;
  // Unlike the scan in CpuTimes, this iterator has no error code, so it throws when the directory
  // cannot be opened.
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd")) {
    ++n;
  }
  return n;
}

Child::~Child() {
  // Moved-from and forgotten handles hold -1, which kill would take as every process it may
  // signal.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  waitpid(pid_, nullptr, 0);
}

std::optional<Child> Spawn(std::string name, const std::vector<std::string>& argv, const std::filesystem::path& log,
                           unsigned short port) {
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // Must follow the open, so that stderr shares the log now on descriptor 1.
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = 0;
  const int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (failed != 0) return std::nullopt;
  Child child(std::move(name), pid);
  // 500 tries with 10 ms pauses wait about 5 seconds; after that, child's destructor ends the
  // process.
  for (int i = 0; i < 500; ++i) {
    if (accepts(port)) return child;
    if (waitpid(pid, nullptr, WNOHANG) == pid) {
      // The waitpid above already reaped it, so the destructor must not signal a pid the system
      // may reuse.
      child.forget();
      return std::nullopt;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

unsigned short FreePort() {
  asio::io_context context;
  // Port 0 lets the kernel choose; the port is released again on return.
  tcp::acceptor a(context, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

}  // namespace corvane::bench
