// The text form of IP addresses, for log lines and per-address counting.
#pragma once

#include <string>

#include <boost/asio/ip/address.hpp>

namespace corvane::net {

// The text form of an IP address for logs and per-address counting: 203.0.113.7 or
// 2001:db8::1 (no brackets). IPv4-mapped IPv6 addresses are shown as IPv4, as a
// dual-stack listener's IPv4 peers are.
std::string IpText(const boost::asio::ip::address& address);

}  // namespace corvane::net
