// Outgoing TCP connections with a time limit, abandoned at once on shutdown.
#pragma once

#include <chrono>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/result.hpp"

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

}  // namespace corvane::net
