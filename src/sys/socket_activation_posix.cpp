// Taking passed sockets on POSIX systems.
#include <fcntl.h>
#include <unistd.h>

#include "sys/env.hpp"
#include "sys/socket_activation.hpp"

namespace corvane::sys {

Result<PassedSockets> TakePassedSockets() {
  const ActivationVariables vars{LookupEnv("LISTEN_PID"), LookupEnv("LISTEN_FDS"), LookupEnv("LISTEN_FDNAMES")};
  for (const char* name : {"LISTEN_PID", "LISTEN_FDS", "LISTEN_FDNAMES"}) UnsetEnv(name);
  auto passed = ParseActivation(vars, static_cast<long>(::getpid()));
  if (!passed) return passed;
  // Inherited without close-on-exec, as the convention has them; nothing this process
  // starts is to hold the sockets.
  for (const std::optional<int>& fd : {passed->players, passed->admin}) {
    if (fd) ::fcntl(*fd, F_SETFD, FD_CLOEXEC);
  }
  for (const auto& [fd, name] : passed->unused) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return passed;
}

void ClosePassedDescriptor(int fd) { ::close(fd); }

}  // namespace corvane::sys
