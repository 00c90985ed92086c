/*
 * Checks that an access entry is taken for a player name, an address or neither, and that a
 * RuleTable built from entries matches a player by name or by address. The first test classifies
 * single entries. The parameterised suite builds one small table per row and asks it about one
 * player, and the last test repeats this on a table of some twenty thousand entries.
 */
#include "access/rules.hpp"

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::access {
namespace {

namespace ip = boost::asio::ip;

TEST(ClassifyEntry, TellsNamesFromAddressesAndRefusesTheRest) {
  struct Case {
    const char* entry;
    std::optional<EntryKind> kind;
  };
  // The names mark the bounds: one and sixteen characters of letters, digits and underscores pass,
  // while seventeen, a space, a dash or an accented letter do not. An IPv4 prefix of 33 exceeds
  // the 32 bits there are, and an address with a zone such as %eth0 is refused.
  const Case cases[] = {
      {"Notch", EntryKind::PlayerName},
      {"a", EntryKind::PlayerName},
      {"Sixteen_chars_xx", EntryKind::PlayerName},
      {"1234", EntryKind::PlayerName},  // not an address in its full form
      {"203.0.113.7", EntryKind::Address},
      {"203.0.113.0/24", EntryKind::Address},
      {"2001:db8::/32", EntryKind::Address},
      {"::1", EntryKind::Address},
      {"", std::nullopt},
      {"Seventeen_chars_x", std::nullopt},
      {"with space", std::nullopt},
      {"dash-ed", std::nullopt},
      {"Stéve", std::nullopt},
      {"10.0.0.0/33", std::nullopt},
      {"fe80::1%eth0", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(ClassifyEntry(c.entry), c.kind) << c.entry;
}

struct MatchCase {
  const char* what;
  std::vector<std::string> entries;
  // Empty for a player whose name is not known, who can then match by address alone.
  std::optional<std::string> name;
  const char* address;
  bool matches;
  friend void PrintTo(const MatchCase& c, std::ostream* os) { *os << c.what; }
};

class Matching : public ::testing::TestWithParam<MatchCase> {};

TEST_P(Matching, FollowsEachEntrysKind) {
  const MatchCase& c = GetParam();
  const RuleTable table(c.entries);
  EXPECT_EQ(table.matches(c.name, ip::make_address(c.address)), c.matches);
}

INSTANTIATE_TEST_SUITE_P(
    RuleTable, Matching,
    ::testing::Values(MatchCase{"a name in any case", {"Notch"}, "nOTCH", "192.0.2.1", true},
                      MatchCase{"another name", {"Notch"}, "Notch2", "192.0.2.1", false},
                      MatchCase{"an unknown name matches no name", {"Notch"}, std::nullopt, "192.0.2.1", false},
                      MatchCase{"a name that no entry can hold", {"Notch"}, "Nötch", "192.0.2.1", false},
                      MatchCase{"an address", {"192.0.2.1"}, "x", "192.0.2.1", true},
                      MatchCase{"the next address", {"192.0.2.1"}, "x", "192.0.2.2", false},
                      MatchCase{
                          "a range's first and last", {"192.0.2.0/24", "10.0.0.0/8"}, "x", "10.255.255.255", true},
                      MatchCase{"outside every range", {"192.0.2.0/24", "10.0.0.0/8"}, "x", "11.0.0.0", false},
                      MatchCase{"a range written with host bits", {"192.0.2.77/24"}, "x", "192.0.2.1", true},
                      MatchCase{"everything", {"0.0.0.0/0"}, "x", "198.51.100.9", true},
                      MatchCase{"an IPv4 entry and a mapped player", {"192.0.2.0/24"}, "x", "::ffff:192.0.2.9", true},
                      MatchCase{"an IPv4 entry and an IPv6 player", {"0.0.0.0/0"}, "x", "2001:db8::1", false},
                      MatchCase{"an IPv6 range", {"2001:db8:aaaa::/48"}, "x", "2001:db8:aaaa:ffff::1", true},
                      MatchCase{"beside an IPv6 range", {"2001:db8:aaaa::/48"}, "x", "2001:db8:aaab::1", false},
                      MatchCase{"an IPv6 address by itself", {"2001:db8::1"}, "x", "2001:db8::2", false},
                      MatchCase{"an IPv6 prefix beyond 64 bits", {"2001:db8::ff00/120"}, "x", "2001:db8::ffab", true},
                      MatchCase{"beside a prefix beyond 64 bits", {"2001:db8::ff00/120"}, "x", "2001:db8::1ff", false},
                      MatchCase{"an IPv6 range and an IPv4 player", {"::/0"}, "x", "192.0.2.1", false},
                      MatchCase{"nothing listed", {}, "Notch", "192.0.2.1", false}));

TEST(RuleTable, FindsEachKindAmongManyEntries) {
  // Every entry is reachable however many there are: names, addresses and ranges of many
  // prefix lengths together.
  std::vector<std::string> entries;
  for (int i = 0; i < 10000; ++i) {
    entries.push_back("player_" + std::to_string(i));
    entries.push_back("10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".1");
  }
  for (int prefix = 12; prefix <= 32; ++prefix) entries.push_back("172.16.0.0/" + std::to_string(prefix));
  const RuleTable table(entries);
  EXPECT_TRUE(table.matches("PLAYER_9999", ip::make_address("192.0.2.1")));
  EXPECT_TRUE(table.matches(std::nullopt, ip::make_address("10.39.15.1")));
  EXPECT_FALSE(table.matches(std::nullopt, ip::make_address("10.39.15.2")));
  EXPECT_TRUE(table.matches(std::nullopt, ip::make_address("172.16.200.1")));
  EXPECT_FALSE(table.matches("player_10000", ip::make_address("172.15.0.1")));
  EXPECT_TRUE(table.holdsNames());
  EXPECT_FALSE(RuleTable(std::vector<std::string>{"10.0.0.0/8"}).holdsNames());
  EXPECT_TRUE(RuleTable().empty());
}

}  // namespace
}  // namespace corvane::access
