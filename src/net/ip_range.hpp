// Address ranges in CIDR notation, for lists of trusted peers.
#pragma once

#include <optional>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace corvane::net {

// An IPv4 or IPv6 network: the addresses sharing the first `prefix` bits of `network`.
// An IPv4-mapped IPv6 address (of a range or of a peer) is taken in its IPv4 form, so a
// dual-stack listener's IPv4 peers match IPv4 ranges.
struct IpRange {
  boost::asio::ip::address network;
  int prefix = 0;  // bits of the network part: at most 32 for IPv4, at most 128 for IPv6

  bool Contains(const boost::asio::ip::address& address) const;
};

// "10.0.0.0/8", "2001:db8::/32", or one address ("127.0.0.1", "::1"), which is the range
// of that address alone. Bits beyond the prefix are ignored ("10.1.2.3/8" is 10.0.0.0/8).
// nullopt for anything else: a name, a zone, a prefix out of range or with a sign.
std::optional<IpRange> ParseIpRange(std::string_view text);

// Whether address is in any of ranges.
bool AnyContains(const std::vector<IpRange>& ranges, const boost::asio::ip::address& address);

}  // namespace corvane::net
