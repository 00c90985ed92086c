// The PROXY protocol version 2 header that tells a backend the player's real address.
#pragma once

#include <cstdint>
#include <optional>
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

}  // namespace corvane::protocol
