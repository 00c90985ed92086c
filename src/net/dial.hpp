// Outgoing TCP connections with a time limit: to a name (looked up on threads of their
// own) or straight to an IP address.
#pragma once

#include <chrono>
#include <optional>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/result.hpp"
#include "net/conn.hpp"
#include "net/loop.hpp"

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

// Connects to endpoint within timeout, as a connection of loop's context with
// TCP_NODELAY set; errors read like Dial's, with `address` (the text endpoint came
// from) in them. On POSIX this is one connect(2) of a non-blocking socket and one wait
// for the result through the loop, which the socket joins only once the connect is
// under way (before it, a new socket reports itself hung up); elsewhere Asio's connect.
boost::asio::awaitable<Result<Conn>> Connect(Loop& loop, std::string_view address,
                                             const boost::asio::ip::tcp::endpoint& endpoint,
                                             std::chrono::steady_clock::duration timeout);

}  // namespace corvane::net
