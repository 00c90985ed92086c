// One direction of a relay: copies bytes from one socket to another until the source's
// stream ends or a read or write fails.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

namespace corvane::proxy {

enum class CopyMode {
  ZeroCopy,  // splice(2) through a pipe where the platform has it, else Buffered
  Buffered,  // read into a user-space buffer and write it out
};

// Copies until end of stream or the first error (errors end the copy and are not
// reported: either side closing is the normal end of a relay). Gives the number of
// bytes written to `to`. Both sockets must stay alive until the copy returns; closing
// either from elsewhere ends it.
boost::asio::awaitable<std::int64_t> copyStream(boost::asio::ip::tcp::socket& from,
                                               boost::asio::ip::tcp::socket& to,
                                               CopyMode mode = CopyMode::ZeroCopy);

// The portable copy, also the fallback of the zero-copy one.
boost::asio::awaitable<std::int64_t> copyBuffered(boost::asio::ip::tcp::socket& from,
                                                 boost::asio::ip::tcp::socket& to);

}  // namespace corvane::proxy
