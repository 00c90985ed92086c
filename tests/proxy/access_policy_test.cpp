/*
 * Checks who an AccessPolicy lets through, for logins, pings and hosts that match no server. Most
 * cases share one parsed configuration, so the rules of the top level and of three servers meet in
 * the same record. A login is tried against the top level's deny list, then the server's own deny
 * list, then its allow list or maintenance state, and the first refusal supplies the message. The
 * last test asks when a player's name is needed at all.
 */
#include "proxy/access_policy.hpp"

#include <memory>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace corvane::proxy {
namespace {

namespace ip = boost::asio::ip;

// Two servers: "lobby" with rules of its own, "build" under maintenance with staff
// allowed in; the top level denies one name and one range.
config::ConfigPtr rulesRecord() {
  auto parsed = config::Parse(R"({
    "deny": ["Griefer", "203.0.113.0/24"], "deny_message": "banned",
    "servers": [
      {"name": "lobby", "domains": ["lobby.example"], "addresses": ["127.0.0.1:1"],
       "deny": ["Spammer", "198.51.100.7"], "allow": ["Friend", "192.0.2.0/24"], "deny_message": "friends only"},
      {"name": "build", "domains": ["build.example"], "addresses": ["127.0.0.1:2"],
       "allow": ["Staff"], "maintenance": true},
      {"name": "open", "domains": ["open.example"], "addresses": ["127.0.0.1:3"]}
    ]})");
  EXPECT_TRUE(parsed) << (parsed ? "" : parsed.error().text());
  return std::make_shared<const config::Config>(*parsed);
}

// Returns a reference into cfg, so the caller must keep the configuration alive while using it. An
// unknown name throws, which fails the test at once.
const config::Server& serverNamed(const config::Config& cfg, std::string_view name) {
  for (const config::Server& s : cfg.Servers) {
    if (s.Name == name) return s;
  }
  throw std::logic_error("no such server");
}

struct LoginCase {
  const char* what;
  const char* server;
  // Without a value the name is not known, and only address rules can match.
  std::optional<std::string> name;
  const char* address;
  AccessDecision::Verdict verdict;
  std::string message;
  // GoogleTest finds this by argument-dependent lookup and shows the description in place of the
  // raw bytes of the case.
  friend void PrintTo(const LoginCase& c, std::ostream* os) { *os << c.what; }
};

class Logins : public ::testing::TestWithParam<LoginCase> {};

TEST_P(Logins, FollowTheRulesInOrder) {
  const config::ConfigPtr cfg = rulesRecord();
  const AccessPolicy policy(cfg);
  const LoginCase& c = GetParam();
  const AccessDecision decided = policy.login(serverNamed(*cfg, c.server), c.name, ip::make_address(c.address));
  EXPECT_EQ(decided.verdict, c.verdict);
  EXPECT_EQ(decided.message, c.message);
}

INSTANTIATE_TEST_SUITE_P(
    AccessPolicy, Logins,
    ::testing::Values(
        LoginCase{"a friend by name", "lobby", "friend", "10.0.0.1", AccessDecision::Pass, ""},
        LoginCase{"a friend by address", "lobby", std::nullopt, "192.0.2.5", AccessDecision::Pass, ""},
        LoginCase{"a stranger", "lobby", "Stranger", "10.0.0.1", AccessDecision::Denied, "friends only"},
        LoginCase{"no name outside the allowed range", "lobby", std::nullopt, "10.0.0.1", AccessDecision::Denied,
                  "friends only"},
        LoginCase{"the server's deny before its allow list", "lobby", "Spammer", "192.0.2.5", AccessDecision::Denied,
                  "friends only"},
        LoginCase{"the top level's deny first, with its message", "lobby", "GRIEFER", "192.0.2.5",
                  AccessDecision::Denied, "banned"},
        LoginCase{"a denied range on every server", "open", "Anyone", "203.0.113.9", AccessDecision::Denied, "banned"},
        LoginCase{"a mapped address in a denied range", "open", "Anyone", "::ffff:203.0.113.9", AccessDecision::Denied,
                  "banned"},
        LoginCase{"anyone on a server without rules", "open", "Anyone", "10.0.0.1", AccessDecision::Pass, ""},
        LoginCase{"staff during maintenance", "build", "staff", "10.0.0.1", AccessDecision::Pass, ""},
        LoginCase{"a player during maintenance", "build", "Player", "10.0.0.1", AccessDecision::Maintenance,
                  "\u00a7eThis server is under maintenance"},
        LoginCase{"the top level's deny during maintenance", "build", "Griefer", "10.0.0.1", AccessDecision::Denied,
                  "banned"}));

TEST(AccessPolicy, PingsMeetTheAddressRulesAndMaintenanceOnly) {
  const config::ConfigPtr cfg = rulesRecord();
  const AccessPolicy policy(cfg);
  const auto ping = [&](const char* server, const char* address) {
    return policy.ping(serverNamed(*cfg, server), ip::make_address(address));
  };
  // The same address is refused at login, as the stranger case shows. A ping carries no player
  // name, so only denied addresses and maintenance count.
  EXPECT_TRUE(ping("lobby", "10.0.0.1").passes()) << "the allow list does not apply";
  EXPECT_EQ(ping("lobby", "198.51.100.7").message, "friends only");
  EXPECT_EQ(ping("open", "203.0.113.1").message, "banned");
  EXPECT_EQ(ping("build", "10.0.0.1").verdict, AccessDecision::Maintenance);
  EXPECT_EQ(policy.unknownHost(ip::make_address("203.0.113.1")).message, "banned");
  EXPECT_TRUE(policy.unknownHost(ip::make_address("198.51.100.7")).passes()) << "a server's rules stay its own";
}

TEST(AccessPolicy, WaitsForANameOnlyWhereANameCanDecide) {
  auto withoutNames = config::Parse(R"({"deny": ["10.0.0.0/8"], "servers": [
      {"name": "a", "domains": ["a.example"], "addresses": ["127.0.0.1:1"], "allow": ["192.0.2.0/24"]},
      {"name": "b", "domains": ["b.example"], "addresses": ["127.0.0.1:1"], "deny": ["Someone"]}]})");
  ASSERT_TRUE(withoutNames);
  const auto cfg = std::make_shared<const config::Config>(*withoutNames);
  const AccessPolicy policy(cfg);
  // Both the top level's deny list and this server's allow list hold nothing but ranges, so the
  // address settles it.
  EXPECT_FALSE(policy.decidesByName(cfg->Servers[0]));
  EXPECT_TRUE(policy.decidesByName(cfg->Servers[1]));
  // The server "open" has no rules, yet the top level's "Griefer" applies to it, so one name there
  // makes every login depend on the name.
  const config::ConfigPtr named = rulesRecord();
  EXPECT_TRUE(AccessPolicy(named).decidesByName(serverNamed(*named, "open"))) << "the top level names a player";
}

}  // namespace
}  // namespace corvane::proxy
