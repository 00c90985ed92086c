// The PROXY protocol header that a trusted balancer puts in front of a player's
// connection, versions 1 (a text line) and 2 (binary): who the player really is.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/result.hpp"
#include "net/conn.hpp"

namespace corvane::proxy {

// The longest header accepted: a version 1 line of 107 bytes with its CRLF, or a
// version 2 header of 16 bytes and an address block of at most 2,048.
inline constexpr std::size_t kLongestProxyV1Line = 107;
inline constexpr std::size_t kLongestProxyV2Block = 2048;
inline constexpr std::size_t kLongestProxyHeader = 16 + kLongestProxyV2Block;

// What a header says about the connection. Both addresses are set for a proxied TCP
// connection over IPv4 or IPv6; neither for LOCAL (the balancer's own health check),
// version 1's UNKNOWN, and any other family (UNSPEC, UDP, unix sockets), which all
// mean: take the connection's own addresses.
struct ProxiedAddresses {
  std::optional<boost::asio::ip::tcp::endpoint> source;       // the player
  std::optional<boost::asio::ip::tcp::endpoint> destination;  // the address the player dialled
};

// The first bytes of a connection looked at as a PROXY header.
struct ProxyHeaderScan {
  enum Kind {
    Complete,    // a whole, valid header of `size` bytes; addresses set
    Incomplete,  // every byte given belongs to a header that is not over yet
    Malformed,   // not a header, or a bad one; error set
  };
  Kind kind = Incomplete;
  std::size_t size = 0;
  ProxiedAddresses addresses;
  std::string error;
};

// Looks at bytes, the start of a connection, never past the end of the header: bytes
// after a complete header are not looked at. Version 2 TLVs are skipped.
ProxyHeaderScan ScanProxyHeader(std::span<const std::uint8_t> bytes);

// The header when it has already arrived whole, taken exactly, or the error when what
// has arrived cannot begin one; nullopt, with nothing taken, while it is not all there.
// Never waits: the usual case, a header sent with the handshake in one write, costs no
// coroutine and no timer. socket must be non-blocking.
std::optional<Result<ProxiedAddresses>> TakeWholeProxyHeader(net::Conn& socket);

// Reads the header from socket by `due`, taking exactly its bytes, so whatever follows
// (the handshake) is still unread. Fails with the scan's error, "proxy header:
// truncated" when the peer ends or resets first, or "proxy header: i/o timeout" when
// `due` passes first, which closes the connection. socket must stay alive until the
// operation completes.
boost::asio::awaitable<Result<ProxiedAddresses>> ReadProxyHeader(net::Conn& socket,
                                                                 std::chrono::steady_clock::time_point due);

}  // namespace corvane::proxy
