/*
 * Compares the bytes proxyV2Header builds for a pair of endpoints with expected headers, then
 * feeds such headers to ScanProxyHeader to see what comes back. The layout under test is 12
 * signature bytes, a version and command byte, a family byte, a two-byte length, then source
 * address, destination address, source port and destination port. The family is chosen for the
 * pair, not per side: IPv4 needs an IPv4 form of both addresses, and one absent endpoint turns the
 * whole header into LOCAL.
 */
#include "protocol/proxy_header.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/proxy_v2_bytes.hpp"

namespace corvane::protocol {
namespace {

namespace ip = boost::asio::ip;
using Bytes = std::vector<std::uint8_t>;

// make_address throws on malformed text, so a mistyped address stops the test instead of being
// compared. Endpoint also accepts std::nullopt, which the LOCAL cases use.
Endpoint tcp(std::string_view addr, unsigned short port) { return ip::tcp::endpoint(ip::make_address(addr), port); }

TEST(ProxyHeader, DescribesIpv4Connection) {
  const Bytes& want = corvane::testing::kProxyV2Ipv4;
  EXPECT_EQ(proxyV2Header(tcp("203.0.113.7", 51234), tcp("198.51.100.10", 25565)), want);
  // A dual-stack listener reports the same connection in IPv4-mapped form.
  EXPECT_EQ(proxyV2Header(tcp("::ffff:203.0.113.7", 51234), tcp("::ffff:198.51.100.10", 25565)), want);
  // With only one side mapped, both addresses still have an IPv4 form, so the header must keep the
  // short IPv4 layout.
  EXPECT_EQ(proxyV2Header(tcp("203.0.113.7", 51234), tcp("::ffff:198.51.100.10", 25565)), want);
}

TEST(ProxyHeader, DescribesIpv6Connection) {
  // The length 0x24 covers 16 + 16 + 2 + 2 bytes, so the whole header is 52 bytes. Ports are
  // big-endian: 0x63 * 256 + 0xdd = 25344 + 221 = 25565.
  const Bytes want = {
      0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a,  // signature
      0x21,                                                                    // version 2, PROXY
      0x21,                                                                    // TCP over IPv6
      0x00, 0x24,                                                              // address block: 36 bytes
      0x20, 0x01, 0x0d, 0xb8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x01,  // source 2001:db8::1
      0x20, 0x01, 0x0d, 0xb8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x10,  // destination 2001:db8::10
      0x9c, 0x40,              // source port 40000
      0x63, 0xdd,              // destination port 25565
  };
  EXPECT_EQ(proxyV2Header(tcp("2001:db8::1", 40000), tcp("2001:db8::10", 25565)), want);
}

TEST(ProxyHeader, MapsTheIpv4SideWhenTheOtherIsIpv6) {
  // One family byte describes both addresses, so the IPv4 side has to be widened to 16 bytes: ten
  // zeros, ff ff, then c6 33 64 0a for 198.51.100.10.
  const Bytes want = {
      0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a,  // signature
      0x21,                                                                    // version 2, PROXY
      0x21,                                                                    // TCP over IPv6
      0x00, 0x24,                                                              // address block: 36 bytes
      0x20, 0x01, 0x0d, 0xb8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x01,  // source 2001:db8::1
      0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0xff, 0xff,
      0xc6, 0x33, 0x64, 0x0a,  // destination ::ffff:198.51.100.10
      0x00, 0x00,              // source port 0
      0xff, 0xff,              // destination port 65535
  };
  // Ports 0 and 65535 are the two ends of the 16-bit range and must be written as they are.
  EXPECT_EQ(proxyV2Header(tcp("2001:db8::1", 0), tcp("198.51.100.10", 65535)), want);
}

TEST(ProxyHeader, UsesIpv6WhenAnAddressHasNoIpv4Form) {
  const Bytes loopback6 = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};        // ::1
  const Bytes compatible = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x7f, 0, 0, 1};    // ::7f00:1
  const Bytes mapped = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0x7f, 0, 0, 1};  // ::ffff:127.0.0.1
  struct Case {
    const char* source;
    const char* destination;
    Bytes sourceBlock;
    Bytes destinationBlock;
  };
  // ::1 is not IPv4-mapped; ::7f00:1 begins with ten zero bytes but not followed by ff ff.
  const Case cases[] = {
      {"::1", "127.0.0.1", loopback6, mapped},
      {"127.0.0.1", "::1", mapped, loopback6},
      {"::7f00:1", "127.0.0.1", compatible, mapped},
      {"::ffff:127.0.0.1", "::7f00:1", mapped, compatible},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.source) + " -> " + c.destination);
    const Bytes got = proxyV2Header(tcp(c.source, 1), tcp(c.destination, 2));
    // This has to be an ASSERT: the slices below reach byte 48 and would run past the end of a
    // shorter vector.
    ASSERT_EQ(got.size(), 52u);
    EXPECT_EQ(Bytes(got.begin() + 12, got.begin() + 16), (Bytes{0x21, 0x21, 0x00, 0x24}));  // PROXY, IPv6, 36
    EXPECT_EQ(Bytes(got.begin() + 16, got.begin() + 32), c.sourceBlock);
    EXPECT_EQ(Bytes(got.begin() + 32, got.begin() + 48), c.destinationBlock);
    // The two ports differ so that a swapped order would show.
    EXPECT_EQ(Bytes(got.begin() + 48, got.end()), (Bytes{0x00, 0x01, 0x00, 0x02}));  // ports 1 and 2
  }
}

TEST(ProxyHeader, SendsLocalWhenAnAddressIsNotTcp) {
  const Bytes want = {
      0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a,  // signature
      0x20,                                                                    // version 2, LOCAL
      0x00,                                                                    // unspecified family and transport
      0x00, 0x00,                                                              // no address block
  };
  // One absent side is enough for LOCAL, and the address that is present must not appear in the
  // header.
  EXPECT_EQ(proxyV2Header(std::nullopt, tcp("198.51.100.10", 25565)), want);
  EXPECT_EQ(proxyV2Header(tcp("203.0.113.7", 51234), std::nullopt), want);
  EXPECT_EQ(proxyV2Header(std::nullopt, std::nullopt), want);
}

// What Corvane writes to a backend, read back as a trusted balancer's header would be:
// the reader and the writer agree on the format.
TEST(ProxyHeader, ReadsBackWhatItWrites) {
  struct Case {
    Endpoint source, destination;
    std::size_t size;
    Endpoint wantSource, wantDestination;
  };
  // The third row does not come back as it went in: its IPv4 destination travels as 16 bytes and
  // is read as a mapped IPv6 endpoint. The last row loses its destination too, because a LOCAL
  // header carries no addresses.
  const Case cases[] = {
      {tcp("203.0.113.7", 51234), tcp("198.51.100.10", 25565), 28, tcp("203.0.113.7", 51234),
       tcp("198.51.100.10", 25565)},
      {tcp("2001:db8::1", 40000), tcp("2001:db8::10", 25565), 52, tcp("2001:db8::1", 40000),
       tcp("2001:db8::10", 25565)},
      {tcp("2001:db8::1", 1), tcp("198.51.100.10", 2), 52, tcp("2001:db8::1", 1), tcp("::ffff:198.51.100.10", 2)},
      {std::nullopt, tcp("198.51.100.10", 25565), 16, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const Bytes written = proxyV2Header(c.source, c.destination);
    const ProxyHeaderScan read = ScanProxyHeader(written);
    ASSERT_EQ(read.kind, ProxyHeaderScan::Complete) << read.error;
    // The reader must account for the whole header, since payload would start right after it. For
    // IPv4 that is 16 + 4 + 4 + 2 + 2 = 28 bytes.
    EXPECT_EQ(read.size, c.size);
    EXPECT_EQ(read.addresses.source, c.wantSource);
    EXPECT_EQ(read.addresses.destination, c.wantDestination);
  }
}

}  // namespace
}  // namespace corvane::protocol
