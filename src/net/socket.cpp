#include "net/socket.hpp"

#include "net/accept.hpp"

namespace corvane::net {

void SetNoDelay(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
}

void CloseQuietly(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}

Result<boost::asio::ip::tcp::socket> AdoptAccepted(const boost::asio::any_io_executor& executor,
                                                   const Accepted& accepted) {
  boost::asio::ip::tcp::socket socket(executor);
  boost::system::error_code ec;
  socket.assign(accepted.remote.protocol(), accepted.fd, ec);
  if (ec) {
    CloseDescriptor(accepted.fd);  // Asio did not take it
    return Error("accept: " + ec.message(), ec);
  }
  return socket;
}

}  // namespace corvane::net
