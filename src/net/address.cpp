#include "net/address.hpp"

namespace corvane::net {

std::string IpText(const boost::asio::ip::address& address) {
  if (address.is_v6()) {
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6).to_string();
    // Without the zone: one peer is one address whichever interface it came in on.
    return boost::asio::ip::address_v6(v6.to_bytes()).to_string();
  }
  return address.to_string();
}

}  // namespace corvane::net
