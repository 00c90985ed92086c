// The calls LazySocket makes on a descriptor it holds bare, before (or without) Asio: the
// system's own non-blocking calls on POSIX (lazy_socket_posix.cpp). Elsewhere no socket
// is ever bare, and these fail (lazy_socket_portable.cpp).
#pragma once

#include <cstddef>
#include <span>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "net/socket.hpp"

namespace corvane::net::bare {

enum class Look { Peek, Take };

// Asio's results for the same calls: would_block when nothing waits or there is no room,
// eof when the stream has ended.
std::size_t Receive(Descriptor fd, void* data, std::size_t size, Look look, boost::system::error_code& ec);
std::size_t Send(Descriptor fd, const void* data, std::size_t size, boost::system::error_code& ec);
// Send of several buffers in order with one call; bytes sent across them.
std::size_t SendGathered(Descriptor fd, std::span<const boost::asio::const_buffer> buffers,
                         boost::system::error_code& ec);
boost::asio::ip::tcp::endpoint LocalEndpoint(Descriptor fd, boost::system::error_code& ec);
void Close(Descriptor fd);

}  // namespace corvane::net::bare
