/*
 * Writes the binary (v2) PROXY protocol header and recognises both the binary and the text (v1)
 * form at the front of received bytes. ScanProxyHeader picks the form by the first byte and
 * consumes nothing: a default result asks for more bytes, a complete one gives the header's size
 * and any addresses, and a malformed one says why. Since no state is kept, a caller repeats the
 * scan from the first byte once more have arrived.
 */
#include "protocol/proxy_header.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string>
#include <string_view>
#include <utility>

namespace corvane::protocol {
namespace {

namespace ip = boost::asio::ip;
using ip::tcp;

// The format, for the header written and the ones read alike.
constexpr std::array<std::uint8_t, 12> kV2Signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                       0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::size_t kV2FixedPart = 16;      // the signature, command, family and length
constexpr std::uint8_t kVersion2 = 0x20;      // the high half of the command byte
constexpr std::uint8_t kCommandLocal = 0x00;  // the low half: the balancer's own connection
constexpr std::uint8_t kCommandProxy = 0x01;  // a proxied one, addresses given
constexpr std::uint8_t kUnspecified = 0x00;
constexpr std::uint8_t kTcpOverIpv4 = 0x11;
constexpr std::uint8_t kTcpOverIpv6 = 0x21;
constexpr std::uint16_t kIpv4BlockLen = 12;  // two addresses of 4 bytes, two ports
constexpr std::uint16_t kIpv6BlockLen = 36;  // two addresses of 16 bytes, two ports
constexpr std::string_view kV1Prefix = "PROXY ";

// Ties the limits declared in the header to the layout used here; changing one without the other
// stops the build.
static_assert(kV2FixedPart + kLongestProxyV2Block == kLongestProxyHeader);

// An IPv4 address itself, or the embedded address of an IPv4-mapped IPv6 address.
std::optional<ip::address_v4> ipv4Form(const ip::address& a) {
  // The order matters: to_v6() throws on an IPv4 address, so that case has to be gone before the
  // mapped test.
  if (a.is_v4()) return a.to_v4();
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

using Bytes = std::span<const std::uint8_t>;

ProxyHeaderScan malformed(std::string why) {
  ProxyHeaderScan scan;
  scan.kind = ProxyHeaderScan::Malformed;
  scan.error = "proxy header: " + why;
  return scan;
}

ProxyHeaderScan complete(std::size_t size, ProxiedAddresses addresses = {}) {
  ProxyHeaderScan scan;
  scan.kind = ProxyHeaderScan::Complete;
  scan.size = size;
  scan.addresses = std::move(addresses);
  return scan;
}

// High byte first: 0x63 0xDD reads as 25565. The caller must have checked that at + 1 is within b.
std::uint16_t u16At(Bytes b, std::size_t at) { return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]); }

template <class Address, std::size_t N>
Address addressAt(Bytes b, std::size_t at) {
  typename Address::bytes_type bytes;
  std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), N, bytes.begin());
  return Address(bytes);
}

// The address block of a PROXY command, which starts at byte 16 and is `length` long.
ProxyHeaderScan v2Addresses(Bytes b, std::uint8_t family, std::size_t length) {
  // The total follows the declared length, not the size of the addresses. An IPv4 block declared
  // as 20 bytes gives 36, so the 8 bytes behind the ports are skipped as part of the header.
  const std::size_t total = kV2FixedPart + length;
  constexpr std::size_t at = kV2FixedPart;
  if (family == kTcpOverIpv4) {
    if (length < kIpv4BlockLen) return malformed("address block too short");
    // Source address, destination address, source port, destination port: offsets 0, 4, 8 and 10
    // in the block. scanV2 has already made sure that all declared bytes are present.
    return complete(total, {tcp::endpoint(addressAt<ip::address_v4, 4>(b, at), u16At(b, at + 8)),
                            tcp::endpoint(addressAt<ip::address_v4, 4>(b, at + 4), u16At(b, at + 10))});
  }
  if (family == kTcpOverIpv6) {
    if (length < kIpv6BlockLen) return malformed("address block too short");
    return complete(total, {tcp::endpoint(addressAt<ip::address_v6, 16>(b, at), u16At(b, at + 32)),
                            tcp::endpoint(addressAt<ip::address_v6, 16>(b, at + 16), u16At(b, at + 34))});
  }
  return complete(total);  // UNSPEC, UDP, unix sockets: the connection's own addresses
}

ProxyHeaderScan scanV2(Bytes b) {
  // Compares as much of the signature as has arrived, so a wrong byte is refused at once instead
  // of after waiting for all sixteen.
  const std::size_t seen = std::min(b.size(), kV2Signature.size());
  if (!std::equal(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(seen), kV2Signature.begin())) {
    return malformed("bad signature");
  }
  if (b.size() < kV2FixedPart) return {};
  // One byte holds both halves: 0x21 is version 2, command 1 (PROXY).
  const int version = b[12] >> 4;
  const int command = b[12] & 0x0F;
  if (version != kVersion2 >> 4) return malformed("version " + std::to_string(version));
  if (command > kCommandProxy) return malformed("unknown command " + std::to_string(command));
  const std::size_t length = u16At(b, 14);
  // Checked before waiting for the block, so an oversized header is refused as soon as its fixed
  // part is in.
  if (length > kLongestProxyV2Block) {
    return malformed("address block of " + std::to_string(length) + " bytes, over 2048");
  }
  if (b.size() < kV2FixedPart + length) return {};
  if (command == kCommandLocal) return complete(kV2FixedPart + length);  // LOCAL: the balancer's own check
  return v2Addresses(b, b[13], length);
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  // Five characters hold the largest port, 65535, and cannot overflow the unsigned value. A sign
  // is refused by from_chars, and 65536 by the range test below.
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size() || value > 0xFFFF) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

std::optional<ip::address> parseAddress(std::string_view text, bool v6) {
  boost::system::error_code ec;
  const std::string s(text);
  if (v6) {
    const auto a = ip::make_address_v6(s, ec);
    // An IPv6 address with a zone suffix that yields a nonzero scope is refused.
    if (ec || a.scope_id() != 0) return std::nullopt;
    return ip::address(a);
  }
  const auto a = ip::make_address_v4(s, ec);
  if (ec) return std::nullopt;
  return ip::address(a);
}

// "TCP4 <source> <destination> <source port> <destination port>", or UNKNOWN and
// anything after it.
ProxyHeaderScan v1Line(std::string_view line, std::size_t size) {
  // Complete without addresses: the header is still skipped by its size.
  if (line.starts_with("UNKNOWN")) return complete(size);
  std::array<std::string_view, 5> fields;
  std::size_t count = 0;
  while (count < fields.size()) {
    const auto space = line.find(' ');
    // Fields are split at single spaces, so a doubled space yields an empty field, which then
    // fails to parse.
    fields[count++] = line.substr(0, space);
    if (space == std::string_view::npos) {
      line = {};
      break;
    }
    line.remove_prefix(space + 1);
  }
  // Too few fields leave count short; text behind a fifth space leaves line non-empty.
  if (count != fields.size() || !line.empty()) return malformed("malformed line");
  if (fields[0] != "TCP4" && fields[0] != "TCP6") return malformed("unknown protocol");
  const bool v6 = fields[0] == "TCP6";
  const auto source = parseAddress(fields[1], v6);
  const auto destination = parseAddress(fields[2], v6);
  const auto sourcePort = parsePort(fields[3]);
  const auto destinationPort = parsePort(fields[4]);
  if (!source || !destination || !sourcePort || !destinationPort) return malformed("malformed line");
  return complete(size, {tcp::endpoint(*source, *sourcePort), tcp::endpoint(*destination, *destinationPort)});
}

ProxyHeaderScan scanV1(Bytes b) {
  // Capped at the longest allowed line, so a line feed beyond the limit is not found and the line
  // counts as too long.
  const std::string_view text(reinterpret_cast<const char*>(b.data()), std::min(b.size(), kLongestProxyV1Line));
  const std::size_t seen = std::min(text.size(), kV1Prefix.size());
  if (text.substr(0, seen) != kV1Prefix.substr(0, seen)) return malformed("bad signature");
  const auto lf = text.find('\n');
  if (lf == std::string_view::npos) {
    if (text.size() >= kLongestProxyV1Line) return malformed("line too long");
    return {};
  }
  if (lf < kV1Prefix.size() || text[lf - 1] != '\r') return malformed("line without CRLF");
  // The subtraction cannot wrap. With the line feed at index 6, the byte before it would be the
  // prefix's space, not a carriage return, so lf is at least 7 here. The size passed on includes
  // the line feed.
  return v1Line(text.substr(kV1Prefix.size(), lf - 1 - kV1Prefix.size()), lf + 1);
}

}  // namespace

std::vector<std::uint8_t> proxyV2Header(const Endpoint& source, const Endpoint& destination) {
  std::vector<std::uint8_t> out(kV2Signature.begin(), kV2Signature.end());
  out.reserve(kV2FixedPart + kIpv6BlockLen);

  // With either end unknown, the header is just the 16 fixed bytes: LOCAL, no family, block length
  // 0.
  if (!source || !destination) {
    out.push_back(kVersion2 | kCommandLocal);
    out.push_back(kUnspecified);
    appendU16(out, 0);
    return out;
  }

  out.push_back(kVersion2 | kCommandProxy);
  const auto src4 = ipv4Form(source->address());
  const auto dst4 = ipv4Form(destination->address());
  // The family byte covers both addresses, so the short form (28 bytes in all) needs both to have
  // an IPv4 form. Otherwise both go out as IPv6 (52 bytes), an IPv4 one in its mapped form.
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
  // The ports follow both addresses in either family, where v2Addresses looks for them.
  appendU16(out, source->port());
  appendU16(out, destination->port());
  return out;
}

ProxyHeaderScan ScanProxyHeader(Bytes bytes) {
  if (bytes.empty()) return {};
  // The two forms differ in their first byte, 0x0D against 'P', so one byte is enough to choose
  // the parser.
  if (bytes[0] == kV2Signature[0]) return scanV2(bytes);
  if (bytes[0] == static_cast<std::uint8_t>(kV1Prefix[0])) return scanV1(bytes);
  return malformed("missing");
}

}  // namespace corvane::protocol
