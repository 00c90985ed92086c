// Reading the PROXY header that a trusted balancer puts in front of a player's
// connection from the player's socket; the format itself is protocol/proxy_header.hpp.
#pragma once

#include <chrono>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "core/result.hpp"
#include "net/conn.hpp"
#include "protocol/proxy_header.hpp"

namespace corvane::protocol {

// The header when it has already arrived whole, taken exactly, or the error when what
// has arrived cannot begin one; nullopt, with nothing taken, while it is not all there.
// Never waits: the usual case, a header sent with the handshake in one write, costs no
// coroutine and no timer.
std::optional<Result<ProxiedAddresses>> TakeWholeProxyHeader(net::Conn& socket);

// Reads the header from socket by `due`, taking exactly its bytes, so whatever follows
// (the handshake) is still unread. Fails with the scan's error, "proxy header:
// truncated" when the peer ends or resets first, or "proxy header: i/o timeout" when
// `due` passes first, which closes the connection. socket must stay
// alive until the operation completes.
boost::asio::awaitable<Result<ProxiedAddresses>> ReadProxyHeader(net::Conn& socket,
                                                                 std::chrono::steady_clock::time_point due);

}  // namespace corvane::protocol
