// The PROXY protocol header, which carries a player's real address across a balancer:
// the version 2 header Corvane writes to a backend, and versions 1 (a text line) and 2
// (binary) as a trusted balancer puts them in front of a player's connection. Reading
// one from a socket is in protocol/proxy_header_read.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace corvane::protocol {

// One side of the player's connection as the socket layer reported it: a TCP endpoint,
// or nullopt for an address of any other kind (for example when the socket could not
// report it).
using Endpoint = std::optional<boost::asio::ip::tcp::endpoint>;

// The header for a connection from source (the player, the connection's remote address)
// to destination (the proxy's local address of that connection): 16, 28 or 52 bytes, to
// be written to the backend before anything else, in one write. No TLVs.
//
// Two TCP endpoints whose addresses both have an IPv4 form (IPv4, or IPv4-mapped IPv6)
// are described as IPv4; otherwise as IPv6, with any IPv4 side mapped. If either side is
// not a TCP endpoint the header is the LOCAL command with no addresses. Never fails.
std::vector<std::uint8_t> proxyV2Header(const Endpoint& source, const Endpoint& destination);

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
  Endpoint source;       // the player
  Endpoint destination;  // the address the player dialled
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

}  // namespace corvane::protocol
