// accept4(2): the new socket comes non-blocking and close-on-exec, with no further call.
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "net/accept.hpp"

namespace corvane::net {

boost::system::error_code TryAccept(boost::asio::ip::tcp::acceptor& acceptor, Accepted& out) {
  sockaddr_storage peer{};
  socklen_t size = sizeof peer;
  int fd;
  // A signal can interrupt the call before it takes a connection; that is retried, not reported.
  do {
    fd = ::accept4(acceptor.native_handle(), reinterpret_cast<sockaddr*>(&peer), &size, SOCK_NONBLOCK | SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  // With none waiting, errno is EAGAIN, the same number as would_block on Linux; out stays
  // untouched.
  if (fd < 0) return {errno, boost::system::system_category()};
  out.fd = fd;
  // accept4 set size to the address's real length, 16 bytes for IPv4 or 28 for IPv6.
  std::memcpy(out.remote.data(), &peer, std::min<std::size_t>(size, out.remote.capacity()));
  out.remote.resize(size);
  return {};
}

}  // namespace corvane::net
