// No socket is bare here: the players' listener uses Asio's accept.
#include <boost/asio/error.hpp>

#include "net/bare_socket.hpp"

namespace corvane::net::bare {

// The buffer is left untouched, and the error is neither eof nor would_block, so a caller cannot
// take it for a normal end or a reason to wait.
std::size_t Receive(Descriptor, void*, std::size_t, Look, boost::system::error_code& ec) {
  ec = boost::asio::error::operation_not_supported;
  return 0;
}

std::size_t Send(Descriptor, const void*, std::size_t, boost::system::error_code& ec) {
  ec = boost::asio::error::operation_not_supported;
  return 0;
}

std::size_t SendGathered(Descriptor, std::span<const boost::asio::const_buffer>, boost::system::error_code& ec) {
  ec = boost::asio::error::operation_not_supported;
  return 0;
}

boost::asio::ip::tcp::endpoint LocalEndpoint(Descriptor, boost::system::error_code& ec) {
  ec = boost::asio::error::operation_not_supported;
  return {};
}

// Has no error to report through, so it simply does nothing; LazySocket::close() still needs it to
// link.
void Close(Descriptor) {}

}  // namespace corvane::net::bare
