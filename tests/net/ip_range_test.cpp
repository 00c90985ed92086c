/*
 * Parses address ranges from text and asks them about single addresses. Refusal shows as a result
 * that tests false, so the matching test makes sure of a range before it calls Contains.
 */
#include "net/ip_range.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace corvane::net {
namespace {

namespace ip = boost::asio::ip;

// The prefix length must be plain digits up to the family's width, 32 or 128. Signs, blanks,
// trailing letters, zones, shortened addresses and host names are refused too.
TEST(IpRange, RefusesWhatIsNotAnAddressOrRange) {
  for (std::string_view text : {"", "lb.example.com", "10.0.0.0/", "10.0.0.0/33", "10.0.0.0/-1", "10.0.0.0/+8",
                                "10.0.0.0/8x", "2001:db8::/129", "fe80::1%eth0", "10.0.0", "/8", "10.0.0.0 /8"}) {
    EXPECT_FALSE(ParseIpRange(text)) << text;
  }
}

TEST(IpRange, MatchesAddressesByPrefix) {
  struct Case {
    std::string_view range;
    std::string_view address;
    bool inside;
  };
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.1.2", true},
      {"10.0.0.0/8", "11.0.0.1", false},
      {"10.1.2.3/8", "10.9.9.9", true},  // bits past the prefix do not count
      {"127.0.0.1", "127.0.0.1", true},
      {"127.0.0.1", "127.0.0.2", false},
      {"192.168.4.0/22", "192.168.7.255", true},
      {"192.168.4.0/22", "192.168.8.0", false},
      {"0.0.0.0/0", "203.0.113.7", true},
      {"0.0.0.0/0", "2001:db8::1", false},
      {"2001:db8::/32", "2001:db8:ffff::1", true},
      {"2001:db8::/32", "2001:db9::1", false},
      {"::1", "::1", true},
      {"10.0.0.0/8", "::ffff:10.1.1.1", true},  // a dual-stack listener's IPv4 peer
      {"::ffff:10.0.0.0/104", "10.1.1.1", true},
      {"2001:db8::/32", "10.0.0.1", false},
  };
  for (const Case& c : cases) {
    const auto range = ParseIpRange(c.range);
    ASSERT_TRUE(range) << c.range;
    EXPECT_EQ(range->Contains(ip::make_address(c.address)), c.inside) << c.range << " " << c.address;
  }
}

}  // namespace
}  // namespace corvane::net
