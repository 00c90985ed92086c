/*
 * Checks how an address string is split into host and port, and how an IP address is turned into
 * text. The splitting tests run tables of inputs through SplitHostPort, one for accepted forms and
 * one for rejected forms with their exact error text. The IpText tests compare fixed examples
 * first, then sweep IPv4 octets against Asio's output.
 */
#include "net/address.hpp"
#include "core/host_port.hpp"

#include <gtest/gtest.h>
#include <boost/asio/ip/address.hpp>

namespace {

using corvane::core::SplitHostPort;
using corvane::net::IpText;

TEST(SplitHostPort, SplitsAtTheLastColonWithoutCheckingTheParts) {
  const struct {
    std::string_view address, host, port;
  } cases[] = {
      {"127.0.0.1:25565", "127.0.0.1", "25565"},
      {":25565", "", "25565"},
      {"[::1]:25565", "::1", "25565"},
      {"mc.example.com:", "mc.example.com", ""},
      {"mc.example.com:minecraft", "mc.example.com", "minecraft"},
      {"[fe80::1%eth0]:25565", "fe80::1%eth0", "25565"},
      {"[]:1", "", "1"},
  };
  for (const auto& c : cases) {
    const auto split = SplitHostPort(c.address);
    // ASSERT rather than EXPECT, so a failed split ends the test before its host and port are
    // read.
    ASSERT_TRUE(split.ok()) << c.address << ": " << split.error().text();
    EXPECT_EQ(split->host, c.host) << c.address;
    EXPECT_EQ(split->port, c.port) << c.address;
  }
}

TEST(SplitHostPort, NamesTheAddressAndTheReason) {
  const struct {
    std::string_view address, reason;
  } cases[] = {
      {"localhost", "missing port in address"},    {"", "missing port in address"},
      {"::1:25565", "too many colons in address"}, {"[::1", "missing ']' in address"},
      {"[::1]", "missing port in address"},        {"[::1]x:25565", "missing port in address"},
      {"[ab]]:1", "missing port in address"},      {"[::1]:25565:1", "too many colons in address"},
      {"a[b:1", "unexpected '[' in address"},      {"[a[b]:1", "unexpected '[' in address"},
      {"a]b:1", "unexpected ']' in address"},      {"[ab]:1]", "unexpected ']' in address"},
  };
  for (const auto& c : cases) {
    const auto split = SplitHostPort(c.address);
    ASSERT_FALSE(split.ok()) << c.address;
    // The address is quoted as given, even when empty: "" yields "address : missing port in
    // address".
    EXPECT_EQ(split.error().text(), "address " + std::string(c.address) + ": " + std::string(c.reason));
  }
}

TEST(IpText, ShowsMappedIpv4AsIpv4AndDropsTheZone) {
  namespace ip = boost::asio::ip;
  EXPECT_EQ(IpText(ip::make_address("203.0.113.7")), "203.0.113.7");
  EXPECT_EQ(IpText(ip::make_address("2001:db8::1")), "2001:db8::1");
  EXPECT_EQ(IpText(ip::make_address("::ffff:203.0.113.7")), "203.0.113.7");
  // Scope id 3 is set through the constructor; Asio's own to_string would append it after a '%'.
  const ip::address_v6 linkLocal(ip::make_address_v6("fe80::1").to_bytes(), 3);
  EXPECT_EQ(IpText(linkLocal), "fe80::1");
}

TEST(IpText, WritesEveryOctetValueAsInetNtopDoes) {
  // Each value in each place (one, two and three digits, and the zeros among them),
  // plain and mapped, against Asio's own text.
  namespace ip = boost::asio::ip;
  for (unsigned place = 0; place < 4; ++place) {
    for (unsigned value = 0; value < 256; ++value) {
      // Rebuilt on every pass, so only one octet differs from the base, whose neighbours have one,
      // two and three digits.
      ip::address_v4::bytes_type bytes{10, 0, 200, 9};
      bytes[place] = static_cast<unsigned char>(value);
      const ip::address_v4 v4(bytes);
      ASSERT_EQ(IpText(ip::address(v4)), v4.to_string());
      // Compared with the plain IPv4 text, since to_string on the mapped address would keep the
      // ::ffff: prefix.
      ASSERT_EQ(IpText(ip::address(ip::make_address_v6(ip::v4_mapped, v4))), v4.to_string());
    }
  }
}

}  // namespace
