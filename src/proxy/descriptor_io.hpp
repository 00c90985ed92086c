// Non-blocking reads and writes on a relay's descriptors (POSIX): the pumps call the
// system directly, never waiting in a call.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>

#include <cerrno>
#include <cstddef>

namespace corvane::proxy {

inline bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// recv(2) that never blocks: bytes read, 0 at the end of the stream, -1 with errno set
// (EAGAIN when nothing is there).
inline ssize_t ReceiveSome(int fd, char* data, std::size_t size) {
  ssize_t n;
  do {
    n = ::recv(fd, data, size, MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  return n;
}

// send(2) without a signal on a closed connection and without ever blocking: bytes
// sent, 0 when the socket is full, -1 on an error.
inline ssize_t SendSome(int fd, const char* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return WouldBlock(errno) ? 0 : -1;
  }
}

}  // namespace corvane::proxy
