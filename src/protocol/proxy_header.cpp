/*
 * Builds a PROXY protocol version 2 header in one buffer: signature, command, family, big-endian
 * length of what follows, then addresses and ports. Whether both endpoints are present chooses the
 * command; whether both addresses have an IPv4 form then chooses the family and with it the
 * length.
 */
#include "protocol/proxy_header.hpp"

#include <array>

namespace corvane::protocol {
namespace {

namespace ip = boost::asio::ip;

constexpr std::array<std::uint8_t, 12> kSignature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                     0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::uint8_t kCommandLocal = 0x20;  // version 2, LOCAL
constexpr std::uint8_t kCommandProxy = 0x21;  // version 2, PROXY
constexpr std::uint8_t kUnspecified = 0x00;
constexpr std::uint8_t kTcpOverIpv4 = 0x11;
constexpr std::uint8_t kTcpOverIpv6 = 0x21;
// Two 4-byte addresses and two 2-byte ports make 8 + 4 = 12; with 16-byte addresses it is 32 + 4 =
// 36.
constexpr std::uint16_t kIpv4BlockLen = 12;
constexpr std::uint16_t kIpv6BlockLen = 36;

// An IPv4 address itself, or the embedded address of an IPv4-mapped IPv6 address.
std::optional<ip::address_v4> ipv4Form(const ip::address& a) {
  if (a.is_v4()) return a.to_v4();
  // to_v6 throws on an IPv4 address, so that case has to return first.
  if (a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return std::nullopt;
}

ip::address_v6 ipv6Form(const ip::address& a) {
  return a.is_v6() ? a.to_v6() : ip::make_address_v6(ip::v4_mapped, a.to_v4());
}

void appendU16(std::vector<std::uint8_t>& out, std::uint16_t v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v & 0xFF));
}

template <std::size_t N>
void appendBytes(std::vector<std::uint8_t>& out, const std::array<unsigned char, N>& bytes) {
  out.insert(out.end(), bytes.begin(), bytes.end());
}

}  // namespace

std::vector<std::uint8_t> proxyV2Header(const Endpoint& source, const Endpoint& destination) {
  std::vector<std::uint8_t> out(kSignature.begin(), kSignature.end());
  out.reserve(kSignature.size() + 4 + kIpv6BlockLen);

  if (!source || !destination) {
    out.push_back(kCommandLocal);
    out.push_back(kUnspecified);
    appendU16(out, 0);
    return out;
  }

  out.push_back(kCommandProxy);
  const auto src4 = ipv4Form(source->address());
  const auto dst4 = ipv4Form(destination->address());
  // One family byte covers both addresses, so a single native IPv6 side makes both go out as 16
  // bytes.
  if (src4 && dst4) {
    out.push_back(kTcpOverIpv4);
    appendU16(out, kIpv4BlockLen);
    appendBytes(out, src4->to_bytes());
    appendBytes(out, dst4->to_bytes());
  } else {
    out.push_back(kTcpOverIpv6);
    appendU16(out, kIpv6BlockLen);
    appendBytes(out, ipv6Form(source->address()).to_bytes());
    appendBytes(out, ipv6Form(destination->address()).to_bytes());
  }
  // In either family the ports follow both addresses, source first, and are counted in the block
  // length.
  appendU16(out, source->port());
  appendU16(out, destination->port());
  return out;
}

}  // namespace corvane::protocol
