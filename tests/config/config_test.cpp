/*
 * Checks the configuration record on its way from JSON text and back. Parse decodes the members,
 * fills in defaults and validates, and ToJSON turns a record into a value that json::Write prints,
 * which the round-trip tests parse again and compare with the first record. The validation tests
 * skip the JSON: they build records with defaults, server and withServers, spoil a part and call
 * validate directly. Where a record has several faults, the expected text fixes which check comes
 * first, so reordering the checks breaks these tests even if the same records are refused.
 */
#include "config/config.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/json/object.hpp>

#include "core/quote.hpp"
#include "json/write.hpp"
#include "starter_forms.hpp"

namespace corvane::config {
namespace {

using testing::kStarterFile;
constexpr std::string_view kStarter = kStarterFile;

// This is the record that "{}" must parse to, written out by hand so that the tests do not take
// the defaults from the code they check. A changed default has to be changed here as well.
Config defaults() {
  Config c;
  c.Bind = ":25565";
  c.HandshakeTimeoutSecs = 5;
  c.ConnectTimeoutSecs = 3;
  c.ProbeIntervalSecs = 10;
  // The literal is split because a hex escape takes in all hex digits that follow it, and the c
  // after \xa7 is one. Joined together, the escape would be too large for a char.
  c.UnknownMOTD =
      "\xc2\xa7"
      "cUnknown server";
  return c;
}

// The default arguments give a server that passes validation, so a test needs to spell out just
// the part it is about.
Server server(std::string name, std::vector<std::string> domains = {"play.example.com"},
              std::vector<std::string> addresses = {"127.0.0.1:25565"}) {
  Server s;
  s.Name = std::move(name);
  s.Domains = std::move(domains);
  s.Addresses = std::move(addresses);
  return s;
}

Config withServers(std::vector<Server> servers) {
  Config c = defaults();
  c.Servers = std::move(servers);
  return c;
}

// Gives a success a visible text of its own, so that comparing with an expected error fails
// readably instead of asking a successful result for its error.
std::string errorText(const Result<Config>& r) { return r.ok() ? "<ok>" : r.error().text(); }

TEST(Parse, FillsDefaults) {
  // Pins the length of the shared starter text, so an edit to it shows up here before the
  // comparisons that rest on it.
  ASSERT_EQ(kStarter.size(), 65u);
  Config starter = defaults();
  starter.AdminBind = ":8080";
  // Null and the empty string count as unset and get the default, but blanks are a value: a bind
  // of two spaces stays two spaces. A top-level null reads like an empty object, and text after
  // the first complete value is ignored.
  const struct {
    std::string_view input;
    Config want;
  } cases[] = {
      {"{}", defaults()},
      {"null", defaults()},
      {" \n{\"servers\": null, \"bind\": \"\", \"unknown_motd\": null}", defaults()},
      {kStarter, starter},
      {"{\"bind\": \":1\"} trailing {text",
       [] {
         Config c = defaults();
         c.Bind = ":1";
         return c;
       }()},
      {"{\"bind\": \"  \", \"unknown_motd\": \" \"}",
       [] {
         Config c = defaults();
         c.Bind = "  ";
         c.UnknownMOTD = " ";
         return c;
       }()},
  };
  for (const auto& c : cases) {
    const Result<Config> r = Parse(c.input);
    // The result is dereferenced on the next line, so a failed parse has to end the test here.
    ASSERT_TRUE(r.ok()) << c.input << ": " << errorText(r);
    EXPECT_EQ(*r, c.want) << c.input;
  }
  // Two bytes for the section sign and 15 for "cUnknown server" make 17, which shows that the
  // split literal came out as meant.
  EXPECT_EQ(defaults().UnknownMOTD.size(), 17u);
}

TEST(Parse, TakesTimeoutsBelowOneAsUnset) {
  // Anything below 1 falls back to the default, so 0 and -3 both give a handshake timeout of 5,
  // while 1 is the smallest value kept. The largest 64-bit number is stored unchanged; limiting it
  // is left to the accessors that return durations.
  const struct {
    std::string_view input;
    std::int64_t handshake, connect, probe;
  } cases[] = {
      {R"({"handshake_timeout_secs": 0})", 5, 3, 10},
      {R"({"handshake_timeout_secs": -3})", 5, 3, 10},
      {R"({"handshake_timeout_secs": 1, "connect_timeout_secs": 1, "probe_interval_secs": 1})", 1, 1, 1},
      {R"({"connect_timeout_secs": -1, "probe_interval_secs": 0})", 5, 3, 10},
      {R"({"handshake_timeout_secs": 9223372036854775807})", INT64_MAX, 3, 10},
  };
  for (const auto& c : cases) {
    const Result<Config> r = Parse(c.input);
    ASSERT_TRUE(r.ok()) << c.input << ": " << errorText(r);
    EXPECT_EQ(r->HandshakeTimeoutSecs, c.handshake) << c.input;
    EXPECT_EQ(r->ConnectTimeoutSecs, c.connect) << c.input;
    EXPECT_EQ(r->ProbeIntervalSecs, c.probe) << c.input;
  }
  const Config c = *Parse(R"({"handshake_timeout_secs": 7, "connect_timeout_secs": 2, "probe_interval_secs": 30})");
  // The fields hold plain numbers of seconds, and these accessors turn them into durations.
  EXPECT_EQ(c.HandshakeTimeout(), std::chrono::seconds(7));
  EXPECT_EQ(c.ConnectTimeout(), std::chrono::seconds(2));
  EXPECT_EQ(c.ProbeInterval(), std::chrono::seconds(30));
}

TEST(Config, HugeTimeSettingsStayLongInsteadOfWrapping) {
  // Both numbers are too big for signed 64-bit nanoseconds, which end near 9.22e18: even
  // 10000000000 seconds is 1e19 nanoseconds. A plain conversion would wrap, possibly to a negative
  // timeout that expires at once.
  const Config c = *Parse(R"({"handshake_timeout_secs": 9223372036854775807, "connect_timeout_secs": 10000000000,)"
                          R"( "probe_interval_secs": 10000000000})");
  using Nanos = std::chrono::steady_clock::duration;
  for (const auto d : {c.HandshakeTimeout(), c.ConnectTimeout(), c.ProbeInterval()}) {
    // The lower bound of about 30 years makes sure that a limited value still acts as practically
    // endless.
    EXPECT_GT(std::chrono::duration_cast<Nanos>(d), std::chrono::hours(24 * 365 * 30));
    // Callers need room to do arithmetic on the result. A 64-bit nanosecond count spans about 292
    // years, so tripling fits only if the limit lies below roughly 97 years.
    EXPECT_GT(std::chrono::duration_cast<Nanos>(3 * d), std::chrono::duration_cast<Nanos>(d));  // no overflow
  }
}

TEST(Parse, MatchesMemberNamesExactlyThenIgnoringCase) {
  EXPECT_EQ(Parse(R"({"Bind": ":1"})")->Bind, ":1");
  EXPECT_EQ(Parse(R"({"ADMIN_BIND": ":2"})")->AdminBind, ":2");
  // Letter case is ignored inside the server objects too, and the spellings can be mixed within
  // one object.
  const Result<Config> r = Parse(R"({"servers": [{"NAME": "a", "Domains": ["x"], "addresses": ["h:1"]}]})");
  ASSERT_TRUE(r.ok()) << errorText(r);
  EXPECT_EQ(r->Servers.at(0), server("a", {"x"}, {"h:1"}));
}

// A member given twice, exactly or in another letter case, counts once: the last
// occurrence, whether it holds a list, a scalar or null, and an earlier one is not even
// decoded. Lists in particular never add up.
TEST(Parse, CountsOnlyTheLastOccurrenceOfARepeatedMember) {
  // The two servers differ in name, domain and address, so a list that was merged or a server that
  // was half overwritten could not equal either expected record.
  const std::string a = R"({"name": "a", "domains": ["a.example.com"], "addresses": ["h:1"]})";
  const std::string b = R"({"name": "b", "domains": ["b.example.com"], "addresses": ["h:2"]})";
  // An object left open on purpose: the cases that use it append two domains members in different
  // letter case and then close it.
  const std::string in = R"({"name": "s", "addresses": ["h:3"], )";
  const Server s = server("s", {"two.example.com"}, {"h:3"});
  const struct {
    std::string input;
    // The servers pair is tried with the exact spelling first, last and in both places, so an
    // exact match gains no priority over a later one in another case. A final null wipes out the
    // earlier list and leaves the default. The number in "BIND": 7 would be a type error if it
    // were decoded, yet the case passes because a later bind replaces it.
    Config want;
  } cases[] = {
      {"{\"servers\": [" + a + "], \"SERVERS\": [" + b + "]}", withServers({server("b", {"b.example.com"}, {"h:2"})})},
      {"{\"Servers\": [" + a + "], \"servers\": [" + b + "]}", withServers({server("b", {"b.example.com"}, {"h:2"})})},
      {"{\"servers\": [" + a + "], \"servers\": [" + b + "]}", withServers({server("b", {"b.example.com"}, {"h:2"})})},
      {"{\"servers\": [" + a + "], \"SERVERS\": null}", defaults()},
      {"{\"servers\": [" + in + R"("domains": ["one.example.com"], "Domains": ["two.example.com"]}]})",
       withServers({s})},
      {"{\"servers\": [" + in + R"("DOMAINS": ["one.example.com"], "domains": ["two.example.com"]}]})",
       withServers({s})},
      {R"({"bind": ":1", "BIND": ":2"})",
       [] {
         Config c = defaults();
         c.Bind = ":2";
         return c;
       }()},
      {R"({"bind": ":1", "bind": ":2"})",
       [] {
         Config c = defaults();
         c.Bind = ":2";
         return c;
       }()},
      {R"({"BIND": 7, "bind": ":2"})",
       [] {
         Config c = defaults();
         c.Bind = ":2";
         return c;
       }()},
      {R"({"max_conns_per_ip": 4, "Max_Conns_Per_IP": null})", defaults()},
  };
  for (const auto& c : cases) {
    const Result<Config> r = Parse(c.input);
    ASSERT_TRUE(r.ok()) << c.input << ": " << errorText(r);
    EXPECT_EQ(*r, c.want) << c.input;
  }
  // The occurrence that counts is decoded as usual.
  EXPECT_EQ(errorText(Parse(R"({"bind": ":1", "Bind": 7})")), R"(json: "bind" must be a string, not a number)");
}

TEST(Parse, RefusesUnknownMembers) {
  EXPECT_EQ(errorText(Parse(R"({"bindx": ":1"})")), R"(json: unknown field "bindx")");
  // The misspelt member sits in a server that also lacks domains and addresses, so this also shows
  // that decoding errors are reported before validation starts.
  EXPECT_EQ(errorText(Parse(R"({"servers": [{"name": "a", "nmae": "b"}]})")), R"(json: unknown field "nmae")");
}

// The reader's own texts are its business; what matters here is that the decode fails
// and names the member at fault.
TEST(Parse, RefusesWrongTypesNamingTheMember) {
  // The cases include a fraction for a whole number, a number in quotes, 1 for a boolean and
  // 9223372036854775808, which is one more than a signed 64-bit integer holds. A wrong element
  // inside a list is reported under the name of the list.
  const struct {
    std::string_view input;
    std::string_view member;
  } cases[] = {
      {R"({"handshake_timeout_secs": 2.5})", "handshake_timeout_secs"},
      {R"({"max_conns_per_ip": "10"})", "max_conns_per_ip"},
      {R"({"probe_interval_secs": 9223372036854775808})", "probe_interval_secs"},
      {R"({"bind": 25565})", "bind"},
      {R"({"servers": {}})", "servers"},
      {R"({"servers": [{"name": "a", "max_connections": "x"}]})", "max_connections"},
      {R"({"servers": [{"name": "a", "send_proxy_protocol": 1}]})", "send_proxy_protocol"},
      {R"({"access_log": "yes"})", "access_log"},
      {R"({"servers": [{"name": "a", "domains": "play.example.com"}]})", "domains"},
      {R"({"servers": [{"name": "a", "addresses": [1]}]})", "addresses"},
  };
  for (const auto& c : cases) {
    const Result<Config> r = Parse(c.input);
    ASSERT_FALSE(r.ok()) << c.input;
    // Looks for the name alone, so the wording of the reader can change without touching the
    // table.
    EXPECT_NE(r.error().text().find(c.member), std::string::npos) << c.input << " gave " << r.error().text();
  }
  // One message is still compared in full, to fix the wording for a list member that holds an
  // object.
  EXPECT_EQ(errorText(Parse(R"({"servers": {}})")), R"(json: "servers" must be a list, not an object)");
}

TEST(Parse, RefusesMalformedOrMissingInput) {
  EXPECT_EQ(errorText(Parse("")), "unexpected end of JSON input");
  EXPECT_EQ(errorText(Parse(" \n\t")), "unexpected end of JSON input");
  // An object cut off before its closing brace gives the same message as empty input.
  EXPECT_EQ(errorText(Parse(R"({"bind": ":1")")), "unexpected end of JSON input");
  EXPECT_FALSE(Parse(R"({"bind" ":1"})").ok());
  // A top-level list is refused, unlike a top-level null, which counts as an empty record.
  EXPECT_FALSE(Parse("[]").ok());
}

TEST(Parse, ValidatesTheDecodedRecord) {
  // Both servers are nameless, but the first fault ends the check, and the number in the message
  // counts from 1.
  EXPECT_EQ(errorText(Parse(R"({"servers": [{}, {}]})")), "server 1 has no name. Give every server a name");
  // Defaults come before the checks, which see the completed record.
  const Result<Config> r =
      Parse(R"({"servers": [{"name": "lobby", "domains": ["*.example.com"], "addresses": [":25565"]}]})");
  ASSERT_TRUE(r.ok()) << errorText(r);
  // Validation does not rewrite what it accepts: the wildcard and the address without a host are
  // kept as given.
  EXPECT_EQ(r->Servers, std::vector<Server>{server("lobby", {"*.example.com"}, {":25565"})});
}

// Servers are checked one after another, each completely before the next. That is why the bad
// domain of server "a" is reported although the second server has no name. Within one server,
// missing domains come before missing addresses, and a bad address comes before a bad domain, as
// the case with "*" and "localhost" shows. Names are quoted with escapes, so a line break in a
// name cannot split the message.
TEST(Validate, ReportsTheFirstFailureInCheckOrder) {
  const struct {
    std::vector<Server> servers;
    std::string want;
  } cases[] = {
      {{server(""), server("")}, "server 1 has no name. Give every server a name"},
      {{server("a"), server("")}, "server 2 has no name. Give every server a name"},
      {{server("lobby"), server("lobby")}, R"(two servers are named "lobby". Names must be different)"},
      {{server("a", {}, {})}, R"(server "a" has no addresses for players. Add at least one)"},
      {{server("a", {"x"}, {})}, R"(server "a" has no backend address. Add at least one as host:port)"},
      {{server("a", {"*"}, {"localhost"})},
       R"(server "a": backend address "localhost" is not host:port (address localhost: missing port in address))"},
      {{server("a", {"a.*.com"}), server("")},
       R"(server "a": "a.*.com" is not a valid address for players. Use a name like play.example.com or *.example.com)"},
      {{server("say \"hi\"\n", {})}, R"(server "say \"hi\"\n" has no addresses for players. Add at least one)"},
  };
  for (const auto& c : cases) {
    const Status st = withServers(c.servers).validate();
    ASSERT_FALSE(st.ok()) << c.want;
    EXPECT_EQ(st.error().text(), c.want);
  }
}

TEST(Validate, NamesDifferInCaseAndSpaces) {
  // Names are compared byte for byte, with no trimming or case folding. All three servers also
  // share the same domain, which validation does not object to.
  EXPECT_TRUE(withServers({server("lobby"), server("Lobby"), server(" lobby")}).validate().ok());
  // A record without servers is valid, which it has to be because "{}" parses successfully.
  EXPECT_TRUE(withServers({}).validate().ok());
}

// A star is accepted only as a leading "*." label, and nothing has to follow it, so "*." passes
// while "*" and "play*" do not. Text made up of blanks is refused, including the wide space
// U+3000.
TEST(Validate, AcceptsExactAndWildcardDomains) {
  const struct {
    std::string domain;
    bool ok;
  } cases[] = {
      {"*.example.com", true}, {"play.example.com", true}, {"*.", true},      {"localhost", true}, {"*", false},
      {"a.*.com", false},      {"*.*.com", false},         {"**.com", false}, {"", false},         {" ", false},
      {"\t\u3000", false},     {"play*", false},
  };
  for (const auto& c : cases) {
    // The tested domain stands behind a good one, so a check that looked at the first entry alone
    // would fail here.
    const Status st = withServers({server("a", {"ok.example.com", c.domain})}).validate();
    if (c.ok) {
      EXPECT_TRUE(st.ok()) << c.domain << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st.ok()) << c.domain;
      // The expected text goes through the same quoting as the message, since the tab in one of
      // the cases is not printed raw.
      EXPECT_EQ(st.error().text(), "server \"a\": " + core::Quote(c.domain) +
                                       " is not a valid address for players. Use a name like play.example.com or "
                                       "*.example.com");
    }
  }
}

// Only the shape is checked: the host may be empty, as in ":25565", and so may the port, as in
// "backend.internal:". An IPv6 address needs brackets, because without them its own colons cannot
// be told from the one before the port.
TEST(Validate, AcceptsHostPortAddresses) {
  const struct {
    std::string address;
    std::string reason;  // empty when the address passes
  } cases[] = {
      {"127.0.0.1:25565", ""},
      {":25565", ""},
      {"[::1]:25565", ""},
      {"backend.internal:", ""},
      {"localhost", "address localhost: missing port in address"},
      {"::1:25565", "address ::1:25565: too many colons in address"},
  };
  for (const auto& c : cases) {
    // The domain "*" is invalid on purpose and the tested address comes second in its list, so the
    // error tells how far the checks got.
    const Status st = withServers({server("a", {"*"}, {"10.0.0.1:1", c.address})}).validate();
    if (c.reason.empty()) {
      // The bad domain comes after the addresses, so reaching it means they all passed.
      ASSERT_FALSE(st.ok());
      EXPECT_NE(st.error().text().find("is not a valid address for players"), std::string::npos)
          << c.address << ": " << st.error().text();
    } else {
      ASSERT_FALSE(st.ok()) << c.address;
      EXPECT_EQ(st.error().text(),
                "server \"a\": backend address \"" + c.address + "\" is not host:port (" + c.reason + ")");
    }
  }
}

// A record for the writing tests. Its first server sets the optional members and its second sets
// none, so one record covers both the written and the omitted form. The negative connection limit
// is there because it must survive a save unchanged.
Config fullRecord() {
  Config c = defaults();
  c.Bind = "0.0.0.0:25565";
  c.AdminBind = "127.0.0.1:8080";
  c.HandshakeTimeoutSecs = 7;
  c.ConnectTimeoutSecs = 2;
  c.ProbeIntervalSecs = 30;
  c.MaxConnsPerIP = -1;
  // Angle brackets, an ampersand, quotes and the line separator U+2028 are characters that JSON
  // writers often escape, so they test that writing and reading agree. The literal is split for
  // the same reason as in defaults.
  c.UnknownMOTD =
      "\xc2\xa7"
      "cNo <such> server & \"more\"\u2028";
  Server full = server("lobby", {"play.example.com", "*.example.com"}, {"[::1]:25565", "10.0.0.2:25565"});
  full.SendProxyProtocol = true;
  full.OfflineMOTD = "back \\soon\\";
  full.MaxConnections = 100;
  c.Servers = {full, server("minimal")};
  return c;
}

// A boost::json::object iterates in the order of insertion, so this list shows the order in which
// ToJSON added the members and not just which ones exist.
std::vector<std::string> keys(const boost::json::value& v) {
  std::vector<std::string> out;
  for (const auto& member : v.as_object()) out.emplace_back(member.key());
  return out;
}

TEST(ToJSON, WritesMembersInFieldOrderOmittingUnsetServerOptions) {
  const boost::json::value v = ToJSON(fullRecord());
  // These eight top-level members are written even when they hold nothing, unlike the optional
  // ones that later tests add behind them.
  EXPECT_EQ(keys(v), (std::vector<std::string>{"bind", "admin_bind", "handshake_timeout_secs", "connect_timeout_secs",
                                               "probe_interval_secs", "max_conns_per_ip", "unknown_motd", "servers"}));
  // This refers into v, so v has to outlive it.
  const boost::json::array& servers = v.as_object().at("servers").as_array();
  ASSERT_EQ(servers.size(), 2u);
  EXPECT_EQ(keys(servers[0]), (std::vector<std::string>{"name", "domains", "addresses", "send_proxy_protocol",
                                                        "offline_motd", "max_connections"}));
  // False, an empty text and 0 are left out, so a saved file does not gain options that its owner
  // did not set.
  EXPECT_EQ(keys(servers[1]), (std::vector<std::string>{"name", "domains", "addresses"}));
}

TEST(ToJSON, ParsesBackToAnEqualRecord) {
  for (const Config& c : {fullRecord(), defaults()}) {
    // Both printers are tried, since the compact and the indented text must read back to the same
    // record.
    for (const std::string& text : {json::Write(ToJSON(c)), json::WriteIndented(ToJSON(c))}) {
      const Result<Config> back = Parse(text);
      ASSERT_TRUE(back.ok()) << text << ": " << errorText(back);
      EXPECT_EQ(*back, c) << text;
    }
  }
}

TEST(AbuseLimits, ParseKeepsThemAndTheJsonFormWritesThemLastOnlyWhenSet) {
  const Result<Config> unset = Parse("{}");
  ASSERT_TRUE(unset.ok()) << errorText(unset);
  EXPECT_EQ(unset->ConnRatePerIP, 0);
  EXPECT_EQ(unset->IPv6PrefixLen, 0);  // not completed to 128, so it is never written
  // The field stays 0 and the accessor supplies 128. Filling it in while parsing would make the
  // next save write a member that the file did not have.
  EXPECT_EQ(unset->IPv6Prefix(), 128);
  // Comparing the printed text rather than the records catches a member that is written with an
  // unset value.
  EXPECT_EQ(json::Write(ToJSON(*unset)), json::Write(ToJSON(defaults())));

  // The members are given in reverse order and one in mixed case. The output below still has the
  // fixed order and the lower-case names, so the layout of the file has no influence on the saved
  // form.
  const Result<Config> set = Parse(R"({"IPv6_Prefix_Len": 64, "conn_rate_per_ip": 5})");
  ASSERT_TRUE(set.ok()) << errorText(set);
  EXPECT_EQ(set->ConnRatePerIP, 5);
  EXPECT_EQ(set->IPv6Prefix(), 64);
  const boost::json::value v = ToJSON(*set);
  EXPECT_EQ(keys(v), (std::vector<std::string>{"bind", "admin_bind", "handshake_timeout_secs", "connect_timeout_secs",
                                               "probe_interval_secs", "max_conns_per_ip", "unknown_motd", "servers",
                                               "conn_rate_per_ip", "ipv6_prefix_len"}));
  const Result<Config> back = Parse(json::Write(v));
  ASSERT_TRUE(back.ok()) << errorText(back);
  EXPECT_EQ(*back, *set);

  // Off but not 0 is still what the file said, so it is written back.
  const Result<Config> negative = Parse(R"({"conn_rate_per_ip": -1})");
  ASSERT_TRUE(negative.ok()) << errorText(negative);
  // Being the last key shows that the member was written although a negative rate has no effect as
  // a limit.
  EXPECT_EQ(keys(ToJSON(*negative)).back(), "conn_rate_per_ip");
  EXPECT_NE(errorText(Parse(R"({"ipv6_prefix_len": "64"})")).find("ipv6_prefix_len"), std::string::npos);
}

// Zero passes because it means unset, while -1 does not, so a negative prefix is an error and not
// another way to switch the setting off. The last case is 2 to the power of 40, whose lower 32
// bits are all zero: cut down to 32 bits it would look unset and pass.
TEST(AbuseLimits, PrefixLengthOutsideOneTo128IsRefusedAfterTheServerChecks) {
  const struct {
    std::int64_t prefix;
    std::string want;  // empty: valid
  } cases[] = {
      {0, ""},
      {1, ""},
      {64, ""},
      {128, ""},
      {129, "ipv6_prefix_len 129 is not between 1 and 128"},
      {-1, "ipv6_prefix_len -1 is not between 1 and 128"},
      {std::int64_t{1} << 40, "ipv6_prefix_len 1099511627776 is not between 1 and 128"},
  };
  for (const auto& c : cases) {
    Config cfg = withServers({server("lobby")});
    cfg.IPv6PrefixLen = c.prefix;
    const Status st = cfg.validate();
    EXPECT_EQ(st.ok() ? "" : st.error().text(), c.want) << c.prefix;
  }
  // A server fault is reported first.
  Config both = withServers({server("")});
  // The record now has two faults, a nameless server and a prefix that is too long, and the
  // message shows which check runs first.
  both.IPv6PrefixLen = 200;
  EXPECT_EQ(both.validate().error().text(), "server 1 has no name. Give every server a name");
  // Parse runs the same check, so a bad prefix in a file is refused when the file is read.
  EXPECT_EQ(errorText(Parse(R"({"ipv6_prefix_len": 200})")), "ipv6_prefix_len 200 is not between 1 and 128");
}

TEST(EdgeSettings, TheJsonFormWritesThemLastOnlyWhenSet) {
  // All three members hold a value that counts as unset, and none is written back. A negative
  // grace period is dropped here, unlike a negative conn_rate_per_ip, which is kept.
  const Result<Config> unset = Parse(R"({"trusted_proxies": [], "shutdown_grace_secs": -3, "access_log": false})");
  ASSERT_TRUE(unset.ok()) << errorText(unset);
  EXPECT_EQ(unset->ShutdownGrace(), std::chrono::seconds(0));  // negative counts as 0
  EXPECT_EQ(json::Write(ToJSON(*unset)), json::Write(ToJSON(defaults())));

  const Result<Config> set = Parse(
      R"({"access_log": true, "ipv6_prefix_len": 64, "shutdown_grace_secs": 30, "trusted_proxies": ["10.0.0.0/8", "2001:db8::/32", "127.0.0.1"]})");
  ASSERT_TRUE(set.ok()) << errorText(set);
  EXPECT_EQ(set->ShutdownGrace(), std::chrono::seconds(30));
  const boost::json::value v = ToJSON(*set);
  // The four members were given in a different order, but they follow servers in the fixed order,
  // with access_log at the end.
  EXPECT_EQ(keys(v),
            (std::vector<std::string>{"bind", "admin_bind", "handshake_timeout_secs", "connect_timeout_secs",
                                      "probe_interval_secs", "max_conns_per_ip", "unknown_motd", "servers",
                                      "ipv6_prefix_len", "trusted_proxies", "shutdown_grace_secs", "access_log"}));
  const Result<Config> back = Parse(json::Write(v));
  ASSERT_TRUE(back.ok()) << errorText(back);
  EXPECT_EQ(*back, *set);
  // A single address still has to be in a list; a bare string is refused.
  EXPECT_NE(errorText(Parse(R"({"trusted_proxies": "10.0.0.1"})")).find("trusted_proxies"), std::string::npos);
}

// Host names are refused, and so is a range longer than its address: an IPv4 address has 32 bits,
// so "/40" cannot fit. An empty entry is an error and is not skipped.
TEST(EdgeSettings, TrustedProxyEntriesMustBeAddressesOrRangesCheckedLast) {
  const struct {
    std::string entry;
    std::string want;  // empty: valid
  } cases[] = {
      {"10.0.0.0/8", ""},
      {"::1", ""},
      {"2001:db8::/32", ""},
      {"lb.example.com", "trusted_proxies entry \"lb.example.com\" is not an address or address range"},
      {"10.0.0.0/40", "trusted_proxies entry \"10.0.0.0/40\" is not an address or address range"},
      {"", "trusted_proxies entry \"\" is not an address or address range"},
  };
  for (const auto& c : cases) {
    Config cfg = withServers({server("lobby")});
    // The first entry is valid, so the check has to reach the second one to find the fault.
    cfg.TrustedProxies = {"127.0.0.1", c.entry};
    const Status st = cfg.validate();
    EXPECT_EQ(st.ok() ? "" : st.error().text(), c.want) << c.entry;
  }
  Config both = withServers({server("lobby")});
  both.IPv6PrefixLen = 200;
  both.TrustedProxies = {"nope"};
  // The prefix length is checked before the proxies, so the entry "nope" is not mentioned.
  EXPECT_EQ(both.validate().error().text(), "ipv6_prefix_len 200 is not between 1 and 128");
}

TEST(ExtendedMetrics, OptionalAndWrittenLastOnlyWhenTrue) {
  const Result<Config> off = Parse(R"({"extended_metrics": false})");
  ASSERT_TRUE(off.ok()) << errorText(off);
  EXPECT_FALSE(off->ExtendedMetrics);
  // An explicit false is treated like a missing member, so it disappears on the next save.
  EXPECT_EQ(json::Write(ToJSON(*off)), json::Write(ToJSON(defaults())));

  const Result<Config> on = Parse(R"({"shutdown_grace_secs": 30, "extended_metrics": true})");
  ASSERT_TRUE(on.ok()) << errorText(on);
  EXPECT_TRUE(on->ExtendedMetrics);
  const boost::json::value v = ToJSON(*on);
  EXPECT_EQ(keys(v), (std::vector<std::string>{"bind", "admin_bind", "handshake_timeout_secs", "connect_timeout_secs",
                                               "probe_interval_secs", "max_conns_per_ip", "unknown_motd", "servers",
                                               "shutdown_grace_secs", "extended_metrics"}));
  const Result<Config> back = Parse(json::Write(v));
  ASSERT_TRUE(back.ok()) << errorText(back);
  EXPECT_EQ(*back, *on);
  // The number 1 does not stand in for true, and the error names the member.
  EXPECT_NE(errorText(Parse(R"({"extended_metrics": 1})")).find("extended_metrics"), std::string::npos);
}

TEST(AccessRules, OptionalWrittenInOrderOnlyWhenSetAndAsGiven) {
  // A file without them, and with every one of them at its unset value, saves as it was.
  const Result<Config> unset = Parse(R"({"deny": [], "deny_message": "", "servers": [{"name": "lobby",
      "domains": ["play.example.com"], "addresses": ["127.0.0.1:25565"], "deny": [], "allow": [], "deny_message": "",
      "maintenance": false, "maintenance_message": "", "status_per_version": false}]})");
  ASSERT_TRUE(unset.ok()) << errorText(unset);
  // The input spells out the access members with empty or false values, and none of them may
  // appear in the output.
  EXPECT_EQ(json::Write(ToJSON(*unset)), json::Write(ToJSON(withServers({server("lobby")}))));
  // No default is filled in by parsing; each applies at use.
  EXPECT_EQ(unset->denyMessage(), config::kDefaultDenyMessage);
  // Neither the server nor the record has a message here, so the built-in text is used.
  EXPECT_EQ(unset->denyMessage(unset->Servers[0]), config::kDefaultDenyMessage);
  EXPECT_EQ(unset->Servers[0].maintenanceMessage(), config::kDefaultMaintenanceMessage);

  // The members are shuffled at both levels, so the key lists below can only come from the order
  // that ToJSON uses.
  const Result<Config> set = Parse(R"({"deny_message": "no", "deny": ["Griefer", "203.0.113.0/24"],
      "shutdown_grace_secs": 5, "servers": [{"status_per_version": true, "maintenance_message": "soon",
      "maintenance": true, "deny_message": "not here", "allow": ["Staff", "2001:DB8::1"], "deny": ["10.1.2.3"],
      "max_connections": 4, "name": "lobby", "domains": ["play.example"], "addresses": ["127.0.0.1:1"]}]})");
  ASSERT_TRUE(set.ok()) << errorText(set);
  const boost::json::value v = ToJSON(*set);
  EXPECT_EQ(keys(v), (std::vector<std::string>{"bind", "admin_bind", "handshake_timeout_secs", "connect_timeout_secs",
                                               "probe_interval_secs", "max_conns_per_ip", "unknown_motd", "servers",
                                               "shutdown_grace_secs", "deny", "deny_message"}));
  // The access members come after the older options such as max_connections, and deny comes before
  // allow.
  EXPECT_EQ(keys(v.at("servers").at(0)),
            (std::vector<std::string>{"name", "domains", "addresses", "max_connections", "deny", "allow",
                                      "deny_message", "maintenance", "maintenance_message", "status_per_version"}));
  // The upper-case letters in the name and in the IPv6 address are kept, so any folding needed for
  // matching must not change the stored entry.
  EXPECT_EQ(json::Write(v.at("servers").at(0).at("allow")), R"(["Staff","2001:DB8::1"])") << "written as given";
  // The server's own message wins over the record's "no".
  EXPECT_EQ(set->denyMessage(set->Servers[0]), "not here");
  EXPECT_EQ(set->Servers[0].maintenanceMessage(), "soon");
  const Result<Config> back = Parse(json::Write(v));
  ASSERT_TRUE(back.ok()) << errorText(back);
  EXPECT_EQ(*back, *set);
}

TEST(AccessRules, EntriesMustBeNamesAddressesOrRangesCheckedAfterTrustedProxies) {
  // An entry passes as a player name, an address or a range. "Seventeen_chars_x" is refused for
  // its length, since its letters and underscores are the kinds that pass in "a_b_c". Errors in a
  // server's lists start with the server's name, while those in the record's list do not. When
  // both are wrong, as in the last case, the record's list is reported.
  const struct {
    std::vector<std::string> deny, serverDeny, serverAllow;
    std::string want;  // empty: valid
  } cases[] = {
      {{"Notch", "10.0.0.0/8", "::1"}, {"a_b_c"}, {"2001:db8::/32"}, ""},
      {{"two words"}, {}, {}, "deny entry \"two words\" is not a player name, an address or an address range"},
      {{"Seventeen_chars_x"},
       {},
       {},
       "deny entry \"Seventeen_chars_x\" is not a player name, an address or an address range"},
      {{},
       {"10.0.0.0/33"},
       {},
       "server \"lobby\": deny entry \"10.0.0.0/33\" is not a player name, an address or an address range"},
      {{}, {}, {""}, "server \"lobby\": allow entry \"\" is not a player name, an address or an address range"},
      {{"bad-name"}, {"also bad"}, {}, "deny entry \"bad-name\" is not a player name, an address or an address range"},
  };
  for (const auto& c : cases) {
    Config cfg = withServers({server("lobby")});
    cfg.Deny = c.deny;
    // The lists are set on the finished record, which leaves the rest of the server valid and
    // makes the entry the one possible fault.
    cfg.Servers[0].Deny = c.serverDeny;
    cfg.Servers[0].Allow = c.serverAllow;
    const Status st = cfg.validate();
    EXPECT_EQ(st.ok() ? "" : st.error().text(), c.want);
  }
  Config both = withServers({server("lobby")});
  both.TrustedProxies = {"nope"};
  both.Deny = {"also nope"};
  // Both lists are bad, and the proxy entry is reported because it is checked first.
  EXPECT_EQ(both.validate().error().text(), "trusted_proxies entry \"nope\" is not an address or address range");
}

TEST(SleepingServers, OptionalWrittenAfterTheAccessMembersOnlyWhenSet) {
  // Offers tells the checks what the running program is able to do. A server that sleeps is valid
  // only if a wake command is available, so the parses below that contain one have to pass this
  // along.
  const config::Offers wake{.runsPrograms = true, .wakeCommand = true};
  const Result<Config> unset = Parse(R"({"servers": [{"name": "lobby", "domains": ["play.example.com"],
      "addresses": ["127.0.0.1:25565"], "sleep_after_secs": 0, "start_timeout_secs": 0, "starting_motd": ""}]})");
  ASSERT_TRUE(unset.ok()) << errorText(unset);
  EXPECT_EQ(json::Write(ToJSON(*unset)), json::Write(ToJSON(withServers({server("lobby")}))));
  // With sleep_after_secs at 0 the server does not sleep, which is why the parse above succeeds
  // without any offers.
  EXPECT_FALSE(unset->Servers[0].sleeps());
  // The defaults apply at use.
  EXPECT_EQ(unset->Servers[0].StartTimeout(), std::chrono::seconds(120));
  // The default text is supplied by the accessor and the field stays empty, so the save above does
  // not contain it.
  EXPECT_EQ(unset->Servers[0].startingMessage(), config::kDefaultStartingMessage);

  const Result<Config> set = Parse(R"({"servers": [{"starting_motd": "soon", "start_timeout_secs": 30,
      "sleep_after_secs": 600, "status_per_version": true, "name": "lobby", "domains": ["play.example"],
      "addresses": ["127.0.0.1:1"]}]})",
                                   wake);
  ASSERT_TRUE(set.ok()) << errorText(set);
  const boost::json::value v = ToJSON(*set);
  // The three sleep members come last, after status_per_version, although the input gives them
  // first.
  EXPECT_EQ(keys(v.at("servers").at(0)),
            (std::vector<std::string>{"name", "domains", "addresses", "status_per_version", "sleep_after_secs",
                                      "start_timeout_secs", "starting_motd"}));
  EXPECT_EQ(set->Servers[0].StartTimeout(), std::chrono::seconds(30));
  // Reading back validates again, and with offers that lack the wake command this record would be
  // refused.
  const Result<Config> back = Parse(json::Write(v), wake);
  ASSERT_TRUE(back.ok()) << errorText(back);
  EXPECT_EQ(*back, *set);
  // The file says which servers take part, never what runs.
  EXPECT_NE(errorText(Parse(R"({"servers": [{"name": "a", "domains": ["a"], "addresses": ["127.0.0.1:1"],
      "wake_command": "/bin/sh"}]})",
                            wake))
                .find("wake_command"),
            std::string::npos);
}

// The requirements apply only to a server that sleeps: "a;b" passes with 0 seconds, and 0 or -5 is
// fine where programs cannot be run at all. For a sleeping server, the support of the system is
// checked before the wake command, and the name after that. Letters, digits, dots, underscores and
// inner dashes pass in a name, while a leading dash, a space or an accented letter does not.
TEST(SleepingServers, AServerThatSleepsNeedsTheWakeCommandAndANameItCanPass) {
  const config::Offers none{.runsPrograms = false, .wakeCommand = false};
  const config::Offers noCommand{.runsPrograms = true, .wakeCommand = false};
  const config::Offers wake{.runsPrograms = true, .wakeCommand = true};
  const struct {
    std::string name;
    std::int64_t sleepAfter;
    config::Offers offers;
    std::string want;  // empty: valid
  } cases[] = {
      {"lobby", 60, wake, ""},
      {"My.world_2-b", 60, wake, ""},
      {"lobby", 0, none, ""},
      {"lobby", -5, none, ""},
      {"lobby", 60, none, "sleep_after_secs is not supported on this system"},
      {"lobby", 60, noCommand, "server \"lobby\" sets sleep_after_secs but no -wake-command was given"},
      {"-rf", 60, wake, "server \"-rf\" sets sleep_after_secs but its name cannot be passed to the wake command"},
      {"two words", 60, wake,
       "server \"two words\" sets sleep_after_secs but its name cannot be passed to the wake command"},
      {"caf\u00e9", 60, wake,
       "server \"caf\u00e9\" sets sleep_after_secs but its name cannot be passed to the wake command"},
      {"a;b", 0, wake, ""},
  };
  for (const auto& c : cases) {
    Config cfg = withServers({server(c.name)});
    cfg.Servers[0].SleepAfterSecs = c.sleepAfter;
    // The offers go straight to validate, so the cases can vary them without writing any JSON.
    const Status st = cfg.validate(c.offers);
    EXPECT_EQ(st.ok() ? "" : st.error().text(), c.want) << c.name;
  }
}

TEST(ToJSON, IndentedStarterRecordIsTheSavedForm) {
  // WriteIndented does not end its text with a line break but the saved form has one, so it is
  // added here.
  const std::string saved = json::WriteIndented(ToJSON(*Parse(kStarter))) + "\n";
  EXPECT_EQ(saved, testing::kStarterSaved);
  // The 65 bytes of the starter text grow to 218 because the defaults filled in by Parse are
  // written out and the text is indented.
  EXPECT_EQ(saved.size(), 218u);
}

}  // namespace
}  // namespace corvane::config
