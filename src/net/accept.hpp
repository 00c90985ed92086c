// Accepting without Asio's accept operation, so that the accepting thread touches no
// worker's event loop: it takes each waiting connection as a bare descriptor and hands
// it over, and the worker that will handle the connection registers it with its own
// loop, if it ever waits on it. (Asio's accept registers the new socket with the
// target's loop from the accepting thread, which contends with that worker for the
// loop's locks and memory.)
// Linux only (accept_linux.cpp, with accept4(2)); elsewhere the players' listener uses
// Asio's accept.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "net/socket.hpp"

namespace corvane::net {

struct Accepted {
  Descriptor fd{};
  boost::asio::ip::tcp::endpoint remote;  // the peer, as accept gave it
};

// Takes one connection waiting on acceptor, which must be non-blocking: no error and
// `out` filled, or the error (would_block when none waits). On Linux the new socket is
// non-blocking and close-on-exec from the start.
boost::system::error_code TryAccept(boost::asio::ip::tcp::acceptor& acceptor, Accepted& out);

}  // namespace corvane::net
