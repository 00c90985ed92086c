// The relays under test as child processes, and what /proc says about them.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace corvane::bench {

// CPU seconds used so far, in user space (utime) and in the kernel (stime), by the
// process and by the processes it started that still run (nginx's workers).
struct CpuTime {
  double user = 0;
  double system = 0;
  double total() const { return user + system; }
};
CpuTime CpuTimes(pid_t pid);
// user + system CPU seconds of CpuTimes.
double CpuSeconds(pid_t pid);

struct Memory {
  long rssKiB = 0;  // VmRSS of /proc/<pid>/status
  long pssKiB = 0;  // Pss of /proc/<pid>/smaps_rollup
};
Memory MemoryOf(pid_t pid);
long OpenDescriptors(pid_t pid);

// A child process, ended with SIGTERM (then reaped) when the handle goes.
class Child {
 public:
  Child(std::string name, pid_t pid) : name_(std::move(name)), pid_(pid) {}
  ~Child();
  Child(Child&& other) noexcept : name_(std::move(other.name_)), pid_(other.pid_) { other.pid_ = -1; }
  Child& operator=(Child&&) = delete;

  const std::string& name() const { return name_; }
  pid_t pid() const { return pid_; }
  // For a child already reaped elsewhere.
  void forget() { pid_ = -1; }

 private:
  std::string name_;
  pid_t pid_;
};

// Spawns argv with stdout and stderr going to `log`. Gives nothing when the program
// cannot be started or does not accept on 127.0.0.1:`port` within a few seconds.
std::optional<Child> Spawn(std::string name, const std::vector<std::string>& argv, const std::filesystem::path& log,
                           unsigned short port);

// A port that was free a moment ago on 127.0.0.1.
unsigned short FreePort();

}  // namespace corvane::bench
