/*
 * Checks the JSON documents of the admin interface and the helpers around them. A server's raw
 * status is reduced to version, message and player sample, with formatting codes stripped, and a
 * history document carries that same reduced form beside the server's samples. Documents are
 * compared as exact strings, so key order, number format and the escaping of angle brackets are
 * all fixed here. Input that is no JSON object gives no value, while fields of the wrong type are
 * left empty.
 */
#include "admin/history_json.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>
#include <boost/json/parse.hpp>

#include "health/state.hpp"
#include "json/write.hpp"

namespace corvane::admin {
namespace {

namespace json = boost::json;
using corvane::json::Write;

TEST(PlainStatus, GivesVersionMessageAndSampleAsPlainText) {
  struct Case {
    const char* status;
    const char* want;  // the JSON form, or "" for nothing
  };
  // In the first case "§6" goes from "§61.21.1" and leaves 1.21.1, and "§c" goes from "§calex_2"
  // and leaves alex_2.
  const Case cases[] = {
      {R"({"version":{"name":"§61.21.1"},"description":"§aHello §lworld","players":{"sample":[{"name":"Steve"},{"name":"§calex_2"}]}})",
       R"({"version":"1.21.1","motd":"Hello world","sample":["Steve","alex_2"]})"},
      // A message as text components, with markup that stays text.
      {R"({"description":{"text":"A ","extra":[{"text":"§b<b>bold</b>"},"!",{"color":"red"}]}})",
       R"({"version":"","motd":"A \u003cb\u003ebold\u003c/b\u003e!","sample":[]})"},
      // Wrong types are skipped, not fatal.
      {R"({"version":"1.20","description":42,"players":{"sample":[1,{"name":7},{"name":"ok"}]}})",
       R"({"version":"","motd":"","sample":["ok"]})"},
      {R"([1,2])", ""},
      {R"(not json)", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    const auto got = plainStatusJSON(c.status);
    // An empty want means there must be no value at all, so the loop moves on before *got is read.
    if (*c.want == '\0') {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(Write(*got), c.want);
  }
}

TEST(PlainStatus, StripsEveryFormattingCodeWhateverTheCharacterAfterIt) {
  EXPECT_EQ(stripFormatting("§a§lGo§r"), "Go");
  EXPECT_EQ(stripFormatting("a§éb"), "ab");  // a code character of two bytes
  EXPECT_EQ(stripFormatting("end§"), "end");
  EXPECT_EQ(stripFormatting("100% plain"), "100% plain");
}

TEST(HistoryDocument, ListsSamplesOldestFirstWithStatusOnlyWhereThereIsOne) {
  const history::Sample s{.t = 1'700'000'000,
                          .bytesIn = 5,
                          .bytesOut = 6,
                          .active = 1,
                          .connections = 2,
                          .online = 3,
                          .latencyMs = 4,
                          .up = true};
  // Two samples in the hour list and none in the day list; the empty list must still be written as
  // [].
  history::Series totals{{s, s}, {}};
  // State exists for lobby alone, so alpha's entry must end after its day list without a status
  // key.
  health::State lobby;
  lobby.Name = "lobby";
  lobby.Up = true;
  lobby.status = R"({"version":{"name":"1.21.1"},"description":"hi"})";
  EXPECT_EQ(
      historyJSON(totals, {{"alpha", {{s}, {}}}, {"lobby", {{s}, {s}}}}, {lobby}),
      R"({"interval_secs":10,"totals":{"hour":[)"
      R"({"t":1700000000,"active":1,"connections":2,"bytes_in":5,"bytes_out":6,"online":3,"latency_ms":4,"up":true},)"
      R"({"t":1700000000,"active":1,"connections":2,"bytes_in":5,"bytes_out":6,"online":3,"latency_ms":4,"up":true}],"day":[]},)"
      R"("servers":[{"name":"alpha","hour":[)"
      R"({"t":1700000000,"active":1,"connections":2,"bytes_in":5,"bytes_out":6,"online":3,"latency_ms":4,"up":true}],"day":[]},)"
      R"({"name":"lobby","hour":[)"
      R"({"t":1700000000,"active":1,"connections":2,"bytes_in":5,"bytes_out":6,"online":3,"latency_ms":4,"up":true}],"day":[)"
      R"({"t":1700000000,"active":1,"connections":2,"bytes_in":5,"bytes_out":6,"online":3,"latency_ms":4,"up":true}],)"
      R"("status":{"version":"1.21.1","motd":"hi","sample":[]}}]})");
}

TEST(HistoryDocument, ASampleOfAServerThatSleepsEndsWithItsState) {
  // State 3 is written as "asleep" after up; the samples above leave state at its default and get
  // no such key.
  const history::Sample asleep{.t = 1'700'000'000, .state = 3};
  EXPECT_EQ(historyJSON({}, {{"world", {{asleep}, {}}}}, {}),
            R"({"interval_secs":10,"totals":{"hour":[],"day":[]},"servers":[{"name":"world","hour":[)"
            R"({"t":1700000000,"active":0,"connections":0,"bytes_in":0,"bytes_out":0,"online":0,"latency_ms":0,)"
            R"("up":false,"state":"asleep"}],"day":[]}]})");
}

TEST(UnknownHostsDocument, WritesLastSeenAsRfc3339InUtc) {
  const std::chrono::system_clock::time_point t{std::chrono::seconds(1'700'000'000)};
  EXPECT_EQ(Write(unknownHostsJSON({{"<x>.example", 2, t}})),
            R"({"hosts":[{"host":"\u003cx\u003e.example","count":2,"last_seen":"2023-11-14T22:13:20Z"}]})");
}

TEST(QueryParam, DecodesTheNamedParameter) {
  EXPECT_EQ(queryParam("/api/history?server=lobby", "server"), "lobby");
  // %20 and + both become a space, while %2B becomes a literal plus.
  EXPECT_EQ(queryParam("/api/history?x=1&server=a%20b%2Bc+d", "server"), "a b+c d");
  EXPECT_EQ(queryParam("/api/history?server=", "server"), "");
  // The whole name must match: servers is not server, so the result is nullopt, unlike the empty
  // string of a parameter without a value.
  EXPECT_EQ(queryParam("/api/history?servers=x", "server"), std::nullopt);
  EXPECT_EQ(queryParam("/api/history", "server"), std::nullopt);
  // An escape without two hexadecimal digits is kept as it stands.
  EXPECT_EQ(queryParam("/api/history?server=%zz", "server"), "%zz");
}

}  // namespace
}  // namespace corvane::admin
