/*
 * Sets options on and closes TCP sockets through Asio's error_code overloads, so a failure is
 * dropped instead of thrown.
 */
#include "net/socket.hpp"

namespace corvane::net {

void SetNoDelay(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(boost::asio::ip::tcp::no_delay(true), ignored);
}

void CloseQuietly(boost::asio::ip::tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}

}  // namespace corvane::net
