#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include <boost/asio/error.hpp>

#include "net/bare_socket.hpp"

namespace corvane::net::bare {

namespace {

boost::system::error_code lastError() { return {errno, boost::system::system_category()}; }

}  // namespace

std::size_t Receive(Descriptor fd, void* data, std::size_t size, Look look, boost::system::error_code& ec) {
  const int flags = MSG_DONTWAIT | (look == Look::Peek ? MSG_PEEK : 0);
  ssize_t n;
  do {
    n = ::recv(fd, data, size, flags);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    ec = lastError();
    return 0;
  }
  ec = (n == 0 && size > 0) ? boost::system::error_code(boost::asio::error::eof) : boost::system::error_code();
  return static_cast<std::size_t>(n);
}

std::size_t Send(Descriptor fd, const void* data, std::size_t size, boost::system::error_code& ec) {
  ssize_t n;
  do {
    n = ::send(fd, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    ec = lastError();
    return 0;
  }
  ec = {};
  return static_cast<std::size_t>(n);
}

boost::asio::ip::tcp::endpoint LocalEndpoint(Descriptor fd, boost::system::error_code& ec) {
  boost::asio::ip::tcp::endpoint local;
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
