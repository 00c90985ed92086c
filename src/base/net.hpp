// Address text helpers shared by the configuration checks, the protocol and the relay.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/ip/address.hpp>

#include "base/result.hpp"

namespace corvane::base {

struct HostPort {
  std::string host;  // without the brackets of an IPv6 literal
  std::string port;  // the text after the last colon, not checked
};

// Splits "host:port", "[v6]:port" or ":port". On failure the error text is
//   address <addr>: <reason>
// with reason one of "missing port in address", "missing ']' in address",
// "too many colons in address", "unexpected '[' in address", "unexpected ']' in address".
// Neither part is checked further: an empty host, an empty port and a port that is not a
// number all pass.
Result<HostPort> SplitHostPort(std::string_view address);

// The text form of an IP address for logs and per-address counting: 203.0.113.7 or
// 2001:db8::1 (no brackets). IPv4-mapped IPv6 addresses are shown as IPv4, as a
// dual-stack listener's IPv4 peers are.
std::string IpText(const boost::asio::ip::address& address);

}  // namespace corvane::base
