/*
 * Performs socket calls directly on a POSIX descriptor and reports their outcomes as the error
 * codes Asio's own calls would give. Receive, Send and LocalEndpoint clear ec on success, so a
 * code from an earlier call does not linger.
 */
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/error.hpp>

#include "net/bare_socket.hpp"
#include "net/descriptor_io.hpp"

namespace corvane::net::bare {

namespace {

// Reads errno, so it must run right after the failed call, before another one can overwrite it.
boost::system::error_code lastError() { return {errno, boost::system::system_category()}; }

}  // namespace

std::size_t Receive(Descriptor fd, void* data, std::size_t size, Look look, boost::system::error_code& ec) {
  const ssize_t n = ReceiveSome(fd, data, size, look == Look::Peek ? MSG_PEEK : 0);
  if (n < 0) {
    ec = lastError();
    return 0;
  }
  // Zero bytes mean end of stream only when some were asked for; a zero-size read succeeds.
  ec = (n == 0 && size > 0) ? boost::system::error_code(boost::asio::error::eof) : boost::system::error_code();
  return static_cast<std::size_t>(n);
}

std::size_t Send(Descriptor fd, const void* data, std::size_t size, boost::system::error_code& ec) {
  const ssize_t n = SendSome(fd, data, size);
  if (n < 0) {
    ec = lastError();
    return 0;
  }
  // A full socket: Asio's call says so as would_block.
  ec = (n == 0 && size > 0) ? boost::system::error_code(boost::asio::error::would_block) : boost::system::error_code();
  return static_cast<std::size_t>(n);
}

boost::asio::ip::tcp::endpoint LocalEndpoint(Descriptor fd, boost::system::error_code& ec) {
  boost::asio::ip::tcp::endpoint local;
  // Goes in as the room available and comes back as the address length, which differs between IPv4
  // and IPv6.
  socklen_t size = static_cast<socklen_t>(local.capacity());
  if (::getsockname(fd, local.data(), &size) != 0) {
    ec = lastError();
    return {};
  }
  local.resize(size);
  ec = {};
  return local;
}

void Close(Descriptor fd) { ::close(fd); }

}  // namespace corvane::net::bare
