// Preloaded into corvane by the configfile suite (LD_PRELOAD) to make a save's disk
// slow for exactly as long as a test wants: with CORVANE_FSYNC_GATE=<dir>, an fsync of
// a save's temporary file (".corvane-*.json") that finds <dir>/shut creates <dir>/held
// and waits until <dir>/shut is gone (two minutes at most); every other fsync, and
// every fsync while the gate is open, goes straight to the system.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>

namespace {

bool isSaveTempFile(int fd) {
  char target[4096];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  return std::strstr(target, "/.corvane-") != nullptr;
}

void holdWhileShut(const char* dir) {
  const std::string shut = std::string(dir) + "/shut";
  if (access(shut.c_str(), F_OK) != 0) return;
  const int held = open((std::string(dir) + "/held").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (held >= 0) close(held);
  const timespec pause{0, 5'000'000};
  for (int i = 0; i < 24'000 && access(shut.c_str(), F_OK) == 0; ++i) nanosleep(&pause, nullptr);
}

}  // namespace

extern "C" int fsync(int fd) {
  using Fsync = int (*)(int);
  static const Fsync real = reinterpret_cast<Fsync>(dlsym(RTLD_NEXT, "fsync"));
  if (const char* dir = std::getenv("CORVANE_FSYNC_GATE"); dir != nullptr && isSaveTempFile(fd)) holdWhileShut(dir);
  return real(fd);
}
