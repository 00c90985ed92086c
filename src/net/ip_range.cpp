/*
 * Turns CIDR text into ranges and tests addresses against them, bit by bit. Ranges are brought to
 * IPv4 form once, when parsed, and peers on each test, so a comparison only meets two addresses of
 * one family. Parsing also bounds the prefix by the address length, which the comparison relies on
 * and does not check again.
 */
#include "net/ip_range.hpp"

#include <array>
#include <charconv>
#include <string>

namespace corvane::net {
namespace {

namespace ip = boost::asio::ip;

ip::address ipv4Form(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

// Compares whole bytes first, then the bits left over: a prefix of 20 takes two bytes and then the
// top four bits of the third, under mask 0xF0.
template <std::size_t N>
bool samePrefix(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b, int prefix) {
  std::size_t i = 0;
  for (; prefix >= 8; prefix -= 8, ++i) {
    if (a[i] != b[i]) return false;
  }
  // Needed for more than speed: after a full /32, i is 4, one past the last byte.
  if (prefix == 0) return true;
  const auto mask = static_cast<unsigned char>(0xFF << (8 - prefix));
  return (a[i] & mask) == (b[i] & mask);
}

// At most three digits, so the value cannot overflow an int; the end check refuses trailing
// characters, as in "8x".
std::optional<int> parsePrefix(std::string_view digits, int most) {
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  int value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (ec != std::errc() || end != digits.data() + digits.size() || value < 0 || value > most) return std::nullopt;
  return value;
}

}  // namespace

bool IpRange::Contains(const ip::address& address) const {
  const ip::address a = ipv4Form(address);
  // Past this test both sides have one family, so the conversions below cannot throw.
  if (a.is_v4() != network.is_v4()) return false;
  if (a.is_v4()) return samePrefix(a.to_v4().to_bytes(), network.to_v4().to_bytes(), prefix);
  return samePrefix(a.to_v6().to_bytes(), network.to_v6().to_bytes(), prefix);
}

std::optional<IpRange> ParseIpRange(std::string_view text) {
  const auto slash = text.find('/');
  const std::string host(text.substr(0, slash));
  boost::system::error_code ec;
  ip::address network = ip::make_address(host, ec);
  // An IPv4 address only in its full dotted form: Windows' parser also takes shorthand
  // such as "10.0.0" (10.0.0.0), which POSIX refuses; the written form tells them apart.
  const bool shorthandV4 = !ec && network.is_v4() && network.to_string() != host;
  if (ec || shorthandV4 || (network.is_v6() && network.to_v6().scope_id() != 0) ||
      host.find('%') != std::string::npos) {
    return std::nullopt;
  }
  const int most = network.is_v4() ? 32 : 128;
  int prefix = most;
  if (slash != std::string_view::npos) {
    const auto parsed = parsePrefix(text.substr(slash + 1), most);
    if (!parsed) return std::nullopt;
    prefix = *parsed;
  }
  // A mapped IPv4 range is the IPv4 range it names, so that it matches as peers do.
  if (network.is_v6() && network.to_v6().is_v4_mapped() && prefix >= 96) {
    network = ipv4Form(network);
    prefix -= 96;
  }
  return IpRange{network, prefix};
}

bool AnyContains(const std::vector<IpRange>& ranges, const ip::address& address) {
  for (const IpRange& range : ranges) {
    if (range.Contains(address)) return true;
  }
  return false;
}

}  // namespace corvane::net
