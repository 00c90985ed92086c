// The notification protocol is one datagram of text to a unix socket, so it is sent
// here directly instead of through libsystemd: the release binary links nothing but the
// C library, and systemd's library would be one more shared dependency for one sendto.
#include "sys/notify.hpp"

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "core/reason.hpp"

namespace corvane::sys {

namespace {

// The socket address for `name`; false when the name does not fit. An abstract name
// ('@' first) has a zero byte in place of the '@' and counts no terminator.
bool socketAddress(std::string_view name, sockaddr_un& address, socklen_t& length) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  if (name.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, name.data(), name.size());
  const bool abstract = name.front() == '@';
  if (abstract) address.sun_path[0] = '\0';
  length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() + (abstract ? 0 : 1));
  return true;
}

}  // namespace

Status NotifyServiceManager(std::string_view state) {
  const char* value = std::getenv("NOTIFY_SOCKET");  // NOLINT: nothing sets it while running
  if (!value || !*value) return {};
  const std::string name(value);
  sockaddr_un address;
  socklen_t length = 0;
  if (!socketAddress(name, address, length)) return Error("notify socket " + name + ": name too long");

  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error("notify socket " + name + ": " + core::OsReason(errno));
  ssize_t sent;
  do {
    sent = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&address), length);
  } while (sent < 0 && errno == EINTR);
  const int sendError = errno;
  ::close(fd);
  if (sent < 0) return Error("notify socket " + name + ": " + core::OsReason(sendError));
  return {};
}

}  // namespace corvane::sys
