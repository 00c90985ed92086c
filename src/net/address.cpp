#include "net/address.hpp"

#include <cstddef>

namespace corvane::net {

namespace {

// The dotted quad, written here: Asio's to_string goes through inet_ntop, whose sprintf
// was a visible part of every connection's cost, for a text each connection needs.
std::string dottedQuad(const boost::asio::ip::address_v4::bytes_type& bytes) {
  char text[16];
  std::size_t at = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i > 0) text[at++] = '.';
    const unsigned value = bytes[i];
    if (value >= 100) text[at++] = static_cast<char>('0' + value / 100);
    if (value >= 10) text[at++] = static_cast<char>('0' + value / 10 % 10);
    text[at++] = static_cast<char>('0' + value % 10);
  }
  return std::string(text, at);
}

}  // namespace

std::string IpText(const boost::asio::ip::address& address) {
  if (address.is_v6()) {
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped())
      return dottedQuad(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_bytes());
    // Without the zone: one peer is one address whichever interface it came in on.
    return boost::asio::ip::address_v6(v6.to_bytes()).to_string();
  }
  return dottedQuad(address.to_v4().to_bytes());
}

}  // namespace corvane::net
