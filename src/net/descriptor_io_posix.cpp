/*
 * Makes the system's socket calls and turns their return value and errno into an IoResult. Reads
 * and sends pass MSG_DONTWAIT, so they never wait even on a blocking descriptor, and they repeat a
 * call that a signal interrupted. The two from... helpers then sort the result, and they must run
 * before anything else can change errno.
 */
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <netinet/in.h>
#include <netinet/tcp.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "core/reason.hpp"
#include "net/descriptor_io.hpp"

namespace corvane::net {

namespace {

bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK; }

// Zero bytes mean the end of the stream only if some were asked for: recv returning 0 for size 100
// is Ended, for size 0 it is Moved(0).
IoResult fromReceive(ssize_t n, std::size_t size) {
  if (n > 0 || (n == 0 && size == 0)) return IoResult::Moved(static_cast<std::size_t>(n));
  if (n == 0) return IoResult::Ended();
  return wouldBlock(errno) ? IoResult::WouldBlock() : IoResult::Failed(errno);
}

IoResult fromSend(ssize_t n, std::size_t size) {
  if (n > 0 || (n == 0 && size == 0)) return IoResult::Moved(static_cast<std::size_t>(n));
  if (n == 0) return IoResult::Ended();
  return wouldBlock(errno) ? IoResult::WouldBlock() : IoResult::Failed(errno);
}

ssize_t receive(Descriptor fd, void* data, std::size_t size, int flags) {
  ssize_t n;
  do {
    n = ::recv(fd, data, size, MSG_DONTWAIT | flags);
  } while (n < 0 && errno == EINTR);
  return n;
}

}  // namespace

IoResult Receive(Descriptor fd, boost::asio::mutable_buffer into) noexcept {
  return fromReceive(receive(fd, into.data(), into.size(), 0), into.size());
}

IoResult Peek(Descriptor fd, boost::asio::mutable_buffer into) noexcept {
  return fromReceive(receive(fd, into.data(), into.size(), MSG_PEEK), into.size());
}

IoResult Discard(Descriptor fd, std::size_t most) noexcept {
#if defined(__linux__)
  // MSG_TRUNC: TCP drops the bytes without copying them anywhere.
  return fromReceive(receive(fd, nullptr, most, MSG_TRUNC), most);
#else
  // Only a place to drop bytes: nothing reads it back, so calls on one thread can share it.
  thread_local std::array<char, 16 * 1024> sink;
  return fromReceive(receive(fd, sink.data(), std::min(most, sink.size()), 0), most);
#endif
}

IoResult Send(Descriptor fd, boost::asio::const_buffer bytes) noexcept {
  ssize_t n;
  do {
    // Without MSG_NOSIGNAL, sending on a closed connection would raise SIGPIPE, which ends the
    // process by default; with it the call fails with EPIPE and becomes Failed.
    n = ::send(fd, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return fromSend(n, bytes.size());
}

IoResult SendGathered(Descriptor fd, std::span<const boost::asio::const_buffer> buffers) noexcept {
  std::array<iovec, 8> parts;
  const std::size_t count = std::min(buffers.size(), parts.size());
  std::size_t size = 0;
  for (std::size_t i = 0; i < count; ++i) {
    parts[i] = iovec{const_cast<void*>(buffers[i].data()), buffers[i].size()};
    // Counts only the buffers that go into this call: of ten holding 100 bytes each, eight are
    // passed and size is 800.
    size += buffers[i].size();
  }
  msghdr message{};
  message.msg_iov = parts.data();
  message.msg_iovlen = count;
  ssize_t n;
  do {
    n = ::sendmsg(fd, &message, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return fromSend(n, size);
}

void ShutdownSend(Descriptor fd) noexcept { ::shutdown(fd, SHUT_WR); }

void SetNoDelay(Descriptor fd) noexcept {
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

void CloseDescriptor(Descriptor fd) noexcept { ::close(fd); }

boost::system::error_code PendingError(Descriptor fd) noexcept {
  int err = 0;
  socklen_t size = sizeof err;
  // Reading SO_ERROR also clears it, so a second call would not see the same error. If getsockopt
  // itself fails, its own errno is returned instead.
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0) err = errno;
  return {err, boost::system::system_category()};
}

Result<boost::asio::ip::tcp::endpoint> LocalEndpoint(Descriptor fd) {
  boost::asio::ip::tcp::endpoint local;
  // In: the room available, enough for IPv4 or IPv6. Out: the length of the address written, which
  // resize then checks and applies.
  socklen_t size = static_cast<socklen_t>(local.capacity());
  if (::getsockname(fd, local.data(), &size) != 0) {
    // Saved first, since building the message could overwrite errno.
    const boost::system::error_code ec(errno, boost::system::system_category());
    return Error("getsockname: " + core::ReasonOf(ec), ec);
  }
  local.resize(size);
  return local;
}

}  // namespace corvane::net
