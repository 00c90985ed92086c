// The two loop backends' constructors, for loop.cpp, which chooses between them, and
// what the Windows relay pump needs of the Asio one.
#pragma once

#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/result.hpp"
#include "net/loop.hpp"

namespace corvane::net {

class Conn;

// The edge-triggered loop (loop_epoll_linux.cpp); nullptr where the platform has none
// (loop_edge_none.cpp) or when it cannot be made.
std::unique_ptr<Loop> MakeEdgeLoop(const boost::asio::any_io_executor& executor);
// The loop that waits through Asio's reactor (loop_asio.cpp); always available.
std::unique_ptr<Loop> MakeAsioLoop(const boost::asio::any_io_executor& executor);

// The socket as Asio holds it, for operations Asio completes itself (a pending read on
// Windows' completion port); the connection joins its loop first if it has not. Only
// for a connection on an Asio loop.
Result<boost::asio::ip::tcp::socket*> AsioSocketOf(Conn& conn);

}  // namespace corvane::net
