// Reaching a server's backends.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "core/result.hpp"
#include "net/conn.hpp"

namespace corvane::proxy {

// Connects to the first of `addresses` that accepts, trying them in order, each within
// `timeout`, as a connection of the calling coroutine's worker loop. When all fail the
// error joins every attempt's text with line feeds. The connection comes with
// TCP_NODELAY set.
boost::asio::awaitable<Result<net::Conn>> dialAny(const std::vector<std::string>& addresses,
                                                  std::chrono::steady_clock::duration timeout);

// The message for a server none of whose backends could be reached.
std::string offlineMessage(const config::Server& server);

}  // namespace corvane::proxy
