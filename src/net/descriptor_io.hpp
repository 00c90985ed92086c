// Non-blocking reads and writes straight on a socket's descriptor (POSIX), for the code
// that holds descriptors outside Asio (the relays' pumps, the edge-triggered loop, a
// bare player socket): the system is called directly and never waits.
#pragma once

#include <sys/socket.h>
#include <sys/types.h>
#include <sys/uio.h>

#include <cerrno>
#include <cstddef>

namespace corvane::net {

inline bool WouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// recv(2) that never blocks, with `flags` added (MSG_PEEK): bytes read, 0 at the end of
// the stream, -1 with errno set (EAGAIN when nothing is there).
inline ssize_t ReceiveSome(int fd, void* data, std::size_t size, int flags = 0) {
  ssize_t n;
  do {
    n = ::recv(fd, data, size, MSG_DONTWAIT | flags);
  } while (n < 0 && errno == EINTR);
  return n;
}

// send(2) without a signal on a closed connection and without ever blocking: bytes
// sent, 0 when the socket is full, -1 with errno set on an error.
inline ssize_t SendSome(int fd, const void* data, std::size_t size) {
  for (;;) {
    const ssize_t n = ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return WouldBlock(errno) ? 0 : -1;
  }
}

// sendmsg(2) of `count` buffers in order, with SendSome's results: bytes sent across
// them, 0 when the socket is full, -1 with errno set on an error.
inline ssize_t SendSomeGathered(int fd, const iovec* parts, std::size_t count) {
  msghdr message{};
  message.msg_iov = const_cast<iovec*>(parts);
  message.msg_iovlen = count;
  for (;;) {
    const ssize_t n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return WouldBlock(errno) ? 0 : -1;
  }
}

}  // namespace corvane::net
