// A loopback port that refuses connections for as long as the object lives: a socket is
// bound to it and never listens. A port merely bound and released again is not enough:
// tests running alongside bind ports all the time, and a listener of theirs on it would
// accept what was meant to be refused. The socket does not set SO_REUSEADDR, so no other
// socket may bind the port meanwhile, whatever it sets, and no connect picks it as its
// own port.
#pragma once

#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace corvane::testing {

class RefusingPort {
 public:
  explicit RefusingPort(boost::asio::io_context& io) : socket_(io) {
    using boost::asio::ip::tcp;
    socket_.open(tcp::v4());
    socket_.bind(tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
  }

  unsigned short port() const { return socket_.local_endpoint().port(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }

 private:
  boost::asio::ip::tcp::socket socket_;
};

}  // namespace corvane::testing
