// Reaching a server's backends.
#pragma once

#include <chrono>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "config/config.hpp"
#include "core/result.hpp"
#include "net/conn.hpp"

namespace corvane::proxy {

// A backend's address as the configuration writes it, with its endpoint when it is an
// IP literal with a numeric port (the usual configuration): worked out once, when the
// record is put in force, instead of parsed again at every dial.
struct BackendAddress {
  std::string text;
  std::optional<boost::asio::ip::tcp::endpoint> literal;  // nullopt: a name, looked up at each dial
};
std::vector<BackendAddress> BackendAddresses(const std::vector<std::string>& addresses);

// Connects to the first of `addresses` that accepts, trying them in order, each within
// `timeout`, as a connection of the calling coroutine's worker loop. When all fail the
// error joins every attempt's text with line feeds. The connection comes with
// TCP_NODELAY set. The addresses must stay valid until the dial is done.
boost::asio::awaitable<Result<net::Conn>> dialAny(std::span<const BackendAddress> addresses,
                                                  std::chrono::steady_clock::duration timeout);
// The same for addresses as the configuration writes them, parsed for this dial.
boost::asio::awaitable<Result<net::Conn>> dialAny(const std::vector<std::string>& addresses,
                                                  std::chrono::steady_clock::duration timeout);

// The message for a server none of whose backends could be reached.
std::string offlineMessage(const config::Server& server);

}  // namespace corvane::proxy
