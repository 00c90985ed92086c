/*
 * Checks which configured server the router picks for the address a player typed, and how such an
 * address is normalized. A table of cases drives one parameterized test: a router is built on each
 * case's servers, and the name of the server that Match returns is compared with the wanted one. A
 * second table calls Normalize directly, without a router. The last test follows ownership,
 * replacing config and router while a matched server is still held.
 */
#include "router/router.hpp"

#include <cctype>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::router {
namespace {

using namespace std::string_literals;

struct ServerDomains {
  std::string name;
  std::vector<std::string> domains;
};

// Keeps the servers in the order given, which the cases on duplicates rely on: of two servers with
// the same domain the first is to win. The address can be the same throughout, since the tests
// tell servers apart by name.
config::ConfigPtr makeConfig(const std::vector<ServerDomains>& servers) {
  auto cfg = std::make_shared<config::Config>();
  for (const auto& s : servers) {
    config::Server srv;
    srv.Name = s.name;
    srv.Domains = s.domains;
    srv.Addresses = {"127.0.0.1:25566"};
    cfg->Servers.push_back(std::move(srv));
  }
  return cfg;
}

// The description doubles as the test's name once testName has reduced it, and GoogleTest needs
// names that are unique within the suite, so two descriptions must differ in more than
// punctuation.
struct MatchCase {
  const char* what;
  std::vector<ServerDomains> servers;
  // A std::string, so that a NUL can stand inside it: with the s suffix "play.example.com\0FML\0"
  // keeps its 21 bytes, while a plain literal would end after 16.
  std::string typed;
  const char* want;  // server name, or nullptr for no match
};

std::ostream& operator<<(std::ostream& os, const MatchCase& c) { return os << c.what; }

// "exact beats wildcard" -> "ExactBeatsWildcard"
std::string testName(std::string_view what) {
  std::string name;
  bool upper = true;
  for (char c : what) {
    if (std::isalnum(static_cast<unsigned char>(c))) {
      // Only the first character of a word is raised, so "bytes after a NUL" becomes
      // "BytesAfterANUL". GoogleTest takes no spaces or punctuation in a name, so they are
      // dropped. The casts matter because these functions are undefined for a negative char.
      name += upper ? static_cast<char>(std::toupper(static_cast<unsigned char>(c))) : c;
      upper = false;
    } else {
      upper = true;
    }
  }
  return name;
}

class RouterMatch : public ::testing::TestWithParam<MatchCase> {};

TEST_P(RouterMatch, FindsTheOwningServer) {
  const MatchCase& c = GetParam();
  const auto router = Router::New(makeConfig(c.servers));
  // The config was passed as a temporary, so the result stays readable only through the router's
  // hold on it, and the router must outlive the checks below.
  const config::Server* got = router->Match(c.typed);
  if (c.want == nullptr) {
    EXPECT_EQ(got, nullptr) << "matched " << (got != nullptr ? got->Name : "");
  } else {
    ASSERT_NE(got, nullptr);
    EXPECT_EQ(got->Name, c.want);
  }
}

const std::vector<ServerDomains> kPlay = {{"A", {"play.example.com"}}};
const std::vector<ServerDomains> kWild = {{"A", {"*.example.com"}}};

// An exact name wins over a wildcard and a longer wildcard suffix over a shorter one; the order of
// the servers decides only between equal names. So a.play.example.com, which fits both
// *.example.com and *.play.example.com, goes to B although A comes first. Configured names are
// lower-cased and lose a trailing dot too, which turns "*." into the plain name "*", but they are
// not cut at a NUL.
INSTANTIATE_TEST_SUITE_P(
    EdgeCases, RouterMatch,
    ::testing::Values(
        MatchCase{"capitals and one trailing dot", kPlay, "Play.Example.COM.", "A"},
        MatchCase{"one capital, the last letter", kPlay, "play.example.coM", "A"},
        MatchCase{"one trailing dot alone", kPlay, "play.example.com.", "A"},
        MatchCase{"three trailing dots", kPlay, "play.example.com...", "A"},
        MatchCase{"bytes after a NUL are dropped", kPlay, "play.example.com\0FML\0"s, "A"},
        MatchCase{"leading NUL leaves nothing", kPlay, "\0play.example.com"s, nullptr},
        MatchCase{"wildcard one level below", kWild, "a.example.com", "A"},
        MatchCase{"wildcard two levels below", kWild, "x.y.example.com", "A"},
        MatchCase{"wildcard never the bare domain", kWild, "example.com", nullptr},
        MatchCase{"wildcard never its own suffix", kWild, ".example.com", nullptr},
        MatchCase{
            "exact beats wildcard", {{"A", {"lobby.example.com"}}, {"B", {"*.example.com"}}}, "lobby.example.com", "A"},
        MatchCase{"wildcard takes the other names",
                  {{"A", {"lobby.example.com"}}, {"B", {"*.example.com"}}},
                  "shop.example.com",
                  "B"},
        MatchCase{"exact beats an earlier wildcard",
                  {{"B", {"*.example.com"}}, {"A", {"lobby.example.com"}}},
                  "lobby.example.com",
                  "A"},
        MatchCase{"longer suffix beats earlier wildcard",
                  {{"A", {"*.example.com"}}, {"B", {"*.play.example.com"}}},
                  "a.play.example.com",
                  "B"},
        MatchCase{"shorter suffix still matches the rest",
                  {{"A", {"*.example.com"}}, {"B", {"*.play.example.com"}}},
                  "a.example.com",
                  "A"},
        MatchCase{"duplicate wildcard goes to the first server",
                  {{"A", {"*.example.com"}}, {"B", {"*.example.com"}}},
                  "x.example.com",
                  "A"},
        MatchCase{"duplicate exact name goes to the first server",
                  {{"A", {"play.example.com"}}, {"B", {"play.example.com"}}},
                  "play.example.com",
                  "A"},
        MatchCase{"names equal after lower-casing are duplicates",
                  {{"A", {"Play.Example.com"}}, {"B", {"play.example.com"}}},
                  "play.example.com",
                  "A"},
        MatchCase{"configured capitals", {{"A", {"PLAY.Example.com"}}}, "play.example.com", "A"},
        MatchCase{"configured trailing dot on a wildcard", {{"A", {"*.example.com."}}}, "a.example.com", "A"},
        MatchCase{"configured *. is the exact name *", {{"A", {"*."}}}, "*", "A"},
        MatchCase{"configured *. is no wildcard", {{"A", {"*."}}}, "a.example.com", nullptr},
        MatchCase{"configured leading space kept", {{"A", {" play.example.com"}}}, " play.example.com", "A"},
        MatchCase{"configured leading space not reached without it",
                  {{"A", {" play.example.com"}}},
                  "play.example.com",
                  nullptr},
        MatchCase{"configured trailing space kept", {{"A", {"play.example.com "}}}, "PLAY.example.com ", "A"},
        MatchCase{"typed space is not trimmed", kPlay, "play.example.com ", nullptr},
        MatchCase{
            "configured names are not cut at NUL", {{"A", {"play\0x.example.com"s}}}, "play.example.com", nullptr},
        MatchCase{"non-ASCII lower-cased on both sides", {{"A", {"ÄÖ.Example.com"}}}, "äÖ.EXAMPLE.com", "A"},
        MatchCase{"no servers matches nothing", {}, "play.example.com", nullptr},
        MatchCase{"no servers, empty address", {}, "", nullptr}),
    [](const ::testing::TestParamInfo<MatchCase>& info) { return testName(info.param.what); });

struct NormalizeCase {
  std::string typed;
  std::string want;
};

// The typed address is cut at the first NUL, loses its trailing dots and is lower-cased, so
// "AbC\0DEF." shrinks to "abc". Each byte that is not part of valid UTF-8 becomes one U+FFFD.
TEST(Normalize, LowerCasesAndReplacesInvalidBytesOneByOne) {
  const std::vector<NormalizeCase> cases = {
      {"Play.Example.COM..", "play.example.com"},
      {"..a..", "..a"},  // leading dots stay
      {"\0abc"s, ""},
      {"AbC\0DEF."s, "abc"},
      {"ÄÖÜ", "äöü"},
      {"\u1E9E", "\u00DF"},                              // capital sharp s: simple mapping, not "ss"
      {"\u0130", "i"},                                   // I with dot above: simple mapping
      {"\u212A", "k"},                                   // Kelvin sign lower-cases to ASCII k
      {"A\xC3", "a\uFFFD"},                              // truncated two-byte sequence
      {"\xE2\x82", "\uFFFD\uFFFD"},                      // truncated three-byte sequence: per byte
      {"\xC0\x80Z", "\uFFFD\uFFFDz"},                    // overlong encoding
      {"\xED\xA0\x80", "\uFFFD\uFFFD\uFFFD"},            // UTF-16 surrogate
      {"\xF4\x90\x80\x80", "\uFFFD\uFFFD\uFFFD\uFFFD"},  // beyond U+10FFFF
      {"caf\xE9.", "caf\uFFFD"},                         // Latin-1, then the trailing dot
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Normalize(c.typed), c.want) << "typed " << ::testing::PrintToString(c.typed);
  }
}

TEST(Router, MatchedServerOutlivesRouterAndConfig) {
  config::ConfigPtr current = makeConfig({{"lobby", {"play.example.com"}}});
  // Does not own the config, so expired() tells whether anything else still holds it.
  const std::weak_ptr<const config::Config> watch = current;
  auto router = Router::New(current);

  std::shared_ptr<const config::Server> srv = router->MatchShared("play.example.com");
  ASSERT_NE(srv, nullptr);
  EXPECT_EQ(srv.get(), router->Match("play.example.com"));

  // A configuration change: the manager publishes a new record and a new router.
  current = makeConfig({});
  // Assigning over the first router drops its hold on the old config. As current has moved on too,
  // srv is now the only owner left.
  router = Router::New(current);
  EXPECT_EQ(router->MatchShared("play.example.com"), nullptr);

  ASSERT_FALSE(watch.expired());
  EXPECT_EQ(srv->Name, "lobby");
  EXPECT_EQ(srv->Domains, std::vector<std::string>{"play.example.com"});

  srv.reset();
  EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace corvane::router
