// Outgoing TCP connections with a time limit: to a name (looked up on threads of their
// own) or straight to an IP address.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/result.hpp"
#include "net/edge_loop.hpp"

namespace corvane::net {

class ShutdownSignal;

// Connects to "host:port" (a name is resolved; each resolved address is tried in order)
// on the calling coroutine's executor. The timeout bounds the whole attempt; when
// `shutdown` is given and fires, the attempt ends at once. Errors read
//   dial tcp <address>: <reason>
// with reason "i/o timeout" for the time limit and "operation was canceled" on shutdown.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> Dial(std::string_view address,
                                                                  std::chrono::steady_clock::duration timeout,
                                                                  ShutdownSignal* shutdown = nullptr);

// The endpoint of an IP address and a decimal port, which needs no lookup; nullopt for
// a name, an empty part or a port that is not a number.
std::optional<boost::asio::ip::tcp::endpoint> LiteralEndpoint(std::string_view host, std::string_view port);

// Connects to endpoint within timeout, with TCP_NODELAY set before the connect; errors
// read like Dial's, with `address` (the text endpoint came from) in them. The socket
// comes non-blocking. On POSIX this is one connect(2) and one wait for the result,
// without the second poll that Asio's connect makes before it reads it.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> Connect(std::string_view address,
                                                                     const boost::asio::ip::tcp::endpoint& endpoint,
                                                                     std::chrono::steady_clock::duration timeout);

// Connect's twin for sockets that live on an edge-triggered loop (edge_loop_linux.cpp):
// the socket is made non-blocking with TCP_NODELAY as it is created and is registered
// with loop once, so it never joins Asio's reactor. Errors read like Connect's.
boost::asio::awaitable<Result<EdgeSocket>> ConnectOnLoop(EdgeLoop& loop, std::string_view address,
                                                         const boost::asio::ip::tcp::endpoint& endpoint,
                                                         std::chrono::steady_clock::duration timeout);

}  // namespace corvane::net
