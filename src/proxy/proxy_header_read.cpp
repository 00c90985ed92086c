/*
 * Recognises a PROXY header at the start of a connection and takes exactly its bytes from the
 * socket. The scanning half is pure: the first byte selects the binary or the text form, and the
 * result is complete, incomplete or malformed. The socket half peeks first, scans what it saw, and
 * only then receives up to the header's end, so the handshake behind it stays unread. One entry
 * point makes a single attempt without waiting; the other repeats the attempt after each wait
 * until a deadline.
 */
#include "proxy/proxy_header_read.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <string_view>

#include <boost/asio/this_coro.hpp>

#include "net/deadline.hpp"
#include "net/socket.hpp"

namespace corvane::proxy {

namespace asio = boost::asio;
namespace ip = asio::ip;
using ip::tcp;

namespace {

constexpr std::array<std::uint8_t, 12> kV2Signature = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                                       0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
constexpr std::size_t kV2FixedPart = 16;
constexpr std::uint8_t kTcpOverIpv4 = 0x11;
constexpr std::uint8_t kTcpOverIpv6 = 0x21;
constexpr std::string_view kV1Prefix = "PROXY ";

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

// Network byte order: 0x63 0xDD gives 99 * 256 + 221 = 25565. The caller makes sure that at + 1 is
// inside b.
std::uint16_t u16At(Bytes b, std::size_t at) { return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]); }

// N must be the size of the address's bytes_type, and the caller has checked that N bytes are
// there.
template <class Address, std::size_t N>
Address addressAt(Bytes b, std::size_t at) {
  typename Address::bytes_type bytes;
  std::copy_n(b.begin() + static_cast<std::ptrdiff_t>(at), N, bytes.begin());
  return Address(bytes);
}

// The address block of a PROXY command, which starts at byte 16 and is `length` long.
ProxyHeaderScan v2Addresses(Bytes b, std::uint8_t family, std::size_t length) {
  // The size covers the whole block, even what is not read: an IPv4 block of 20 bytes gives 36, of
  // which the first 12 after the fixed part hold the addresses and ports and the other 8 are
  // skipped.
  const std::size_t total = kV2FixedPart + length;
  constexpr std::size_t at = kV2FixedPart;
  if (family == kTcpOverIpv4) {
    if (length < 12) return malformed("address block too short");
    return complete(total, {tcp::endpoint(addressAt<ip::address_v4, 4>(b, at), u16At(b, at + 8)),
                            tcp::endpoint(addressAt<ip::address_v4, 4>(b, at + 4), u16At(b, at + 10))});
  }
  if (family == kTcpOverIpv6) {
    if (length < 36) return malformed("address block too short");
    return complete(total, {tcp::endpoint(addressAt<ip::address_v6, 16>(b, at), u16At(b, at + 32)),
                            tcp::endpoint(addressAt<ip::address_v6, 16>(b, at + 16), u16At(b, at + 34))});
  }
  return complete(total);  // UNSPEC, UDP, unix sockets: the connection's own addresses
}

ProxyHeaderScan scanV2(Bytes b) {
  // Compares only as many bytes as have arrived, so a correct beginning is not refused: 0D 0A 0D
  // passes here and comes out as incomplete below.
  const std::size_t seen = std::min(b.size(), kV2Signature.size());
  if (!std::equal(b.begin(), b.begin() + static_cast<std::ptrdiff_t>(seen), kV2Signature.begin())) {
    return malformed("bad signature");
  }
  if (b.size() < kV2FixedPart) return {};
  const int version = b[12] >> 4;
  const int command = b[12] & 0x0F;
  if (version != 2) return malformed("version " + std::to_string(version));
  if (command > 1) return malformed("unknown command " + std::to_string(command));
  const std::size_t length = u16At(b, 14);
  // Checked before waiting for the block, so an oversized one is refused from the fixed part
  // alone, and a header that passes fits the buffer of 16 + 2048 = 2064 bytes.
  if (length > kLongestProxyV2Block) {
    return malformed("address block of " + std::to_string(length) + " bytes, over 2048");
  }
  if (b.size() < kV2FixedPart + length) return {};
  // The block must still arrive and counts in the size, although its contents are ignored;
  // otherwise its bytes would be read as the start of the handshake.
  if (command == 0) return complete(kV2FixedPart + length);  // LOCAL: the balancer's own check
  return v2Addresses(b, b[13], length);
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  // Five digits cannot overflow value, but can pass 65535: 99999 is parsed and then refused by the
  // range check. from_chars takes no sign and no leading space.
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
    // An address with a zone, such as fe80::1%1, is refused.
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
  if (line.starts_with("UNKNOWN")) return complete(size);
  std::array<std::string_view, 5> fields;
  std::size_t count = 0;
  // Cuts one field per turn. Four fields end the loop with count at 4; text after a fifth stays in
  // line. A doubled space yields an empty field.
  while (count < fields.size()) {
    const auto space = line.find(' ');
    fields[count++] = line.substr(0, space);
    if (space == std::string_view::npos) {
      line = {};
      break;
    }
    line.remove_prefix(space + 1);
  }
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
  // Caps the view at the longest line, so a line feed further on is not found and the line counts
  // as too long.
  const std::string_view text(reinterpret_cast<const char*>(b.data()), std::min(b.size(), kLongestProxyV1Line));
  const std::size_t seen = std::min(text.size(), kV1Prefix.size());
  if (text.substr(0, seen) != kV1Prefix.substr(0, seen)) return malformed("bad signature");
  const auto lf = text.find('\n');
  if (lf == std::string_view::npos) {
    if (text.size() >= kLongestProxyV1Line) return malformed("line too long");
    return {};
  }
  // The bounds keep the substr below from underflowing. For "PROXY UNKNOWN" with its CRLF, lf is
  // 14, the line passed on has 14 - 1 - 6 = 7 characters, and the header's size is 15.
  if (lf < kV1Prefix.size() || text[lf - 1] != '\r') return malformed("line without CRLF");
  return v1Line(text.substr(kV1Prefix.size(), lf - 1 - kV1Prefix.size()), lf + 1);
}

enum class Partial { Take, Leave };

// One look at the socket: takes the header's bytes that have arrived, and only those
// (none of a header that is not whole yet, with Partial::Leave). Gives the addresses
// once the header is whole, an error, or nullopt to wait for more.
std::optional<Result<ProxiedAddresses>> takeArrived(net::Conn& socket,
                                                    std::array<std::uint8_t, kLongestProxyHeader>& buffer,
                                                    std::size_t& have, Partial partial) {
  // Peeked bytes land behind the have bytes already taken, so the scan sees the header from its
  // start each time.
  const net::IoResult looked = socket.peek(asio::buffer(buffer.data() + have, buffer.size() - have));
  if (looked.wouldBlock()) return std::nullopt;
  if (looked.kind == net::IoResult::Kind::Ended || (looked.moved() && looked.bytes == 0)) {
    return Result<ProxiedAddresses>(Error("proxy header: truncated"));
  }
  if (!looked.moved()) {
    const boost::system::error_code ec = looked.code();
    return Result<ProxiedAddresses>(Error("proxy header: " + ec.message(), ec));
  }
  const std::size_t n = looked.bytes;
  const ProxyHeaderScan scan = ScanProxyHeader(Bytes(buffer.data(), have + n));
  if (scan.kind == ProxyHeaderScan::Malformed) return Result<ProxiedAddresses>(Error(scan.error));
  // Nothing has been received yet, so leaving here keeps the socket's data as it was.
  if (scan.kind == ProxyHeaderScan::Incomplete && partial == Partial::Leave) return std::nullopt;
  // Incomplete: every byte seen is the header's. Complete: only up to its end.
  std::size_t left = scan.kind == ProxyHeaderScan::Complete ? scan.size - have : n;
  // With have at 10, 60 more bytes seen and a header of 28, left is 18 and the other 42 stay in
  // the socket. A receive may give fewer bytes than asked, hence the loop; it rewrites the peeked
  // bytes in place.
  while (left > 0) {
    const net::IoResult got = socket.receive(asio::buffer(buffer.data() + have, left));
    if (!got.moved() || got.bytes == 0) return Result<ProxiedAddresses>(Error("proxy header: truncated"));
    have += got.bytes;
    left -= got.bytes;
  }
  if (scan.kind == ProxyHeaderScan::Complete) return Result<ProxiedAddresses>(scan.addresses);
  return std::nullopt;
}

}  // namespace

ProxyHeaderScan ScanProxyHeader(Bytes bytes) {
  if (bytes.empty()) return {};
  // The two forms start with different bytes, 0x0D and 'P', so one byte is enough to choose.
  if (bytes[0] == kV2Signature[0]) return scanV2(bytes);
  if (bytes[0] == static_cast<std::uint8_t>(kV1Prefix[0])) return scanV1(bytes);
  return malformed("missing");
}

std::optional<Result<ProxiedAddresses>> TakeWholeProxyHeader(net::Conn& socket) {
  std::array<std::uint8_t, kLongestProxyHeader> buffer;
  std::size_t have = 0;
  return takeArrived(socket, buffer, have, Partial::Leave);
}

asio::awaitable<Result<ProxiedAddresses>> ReadProxyHeader(net::Conn& socket,
                                                          std::chrono::steady_clock::time_point due) {
  // Kept across the waits together with have, since a header may come in several pieces.
  std::array<std::uint8_t, kLongestProxyHeader> buffer;
  std::size_t have = 0;
  // Looks before the first wait, so a header that is already there needs none.
  if (auto done = takeArrived(socket, buffer, have, Partial::Take)) co_return std::move(*done);
  for (;;) {
    // due is a fixed point in time, so a header arriving piece by piece does not extend it.
    Status waited = co_await socket.wait(net::Want::Read, due);
    if (!waited && waited.error().code() == asio::error::timed_out) {
      socket.close();
      co_return Error("proxy header: i/o timeout", asio::error::timed_out);
    }
    if (!waited) co_return Error("proxy header: " + waited.error().text(), waited.error().code());
    if (auto done = takeArrived(socket, buffer, have, Partial::Take)) co_return std::move(*done);
  }
}

}  // namespace corvane::proxy
