/*
 * Pins down how a State is written out: the time text of FormatRfc3339Nano, and the keys of ToJSON
 * with their order and values. The times derive from kInstant, so an expected text can be worked
 * out by shifting 07:08:09. The local time test changes TZ for the whole process, and its fixture
 * must put it back for the tests that follow.
 */
#include "health/state.hpp"

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/json/object.hpp>

namespace {

using namespace std::chrono_literals;
using corvane::health::FormatRfc3339Nano;
using corvane::health::State;
using std::chrono::system_clock;

// 2024-05-06T07:08:09Z
const system_clock::time_point kInstant = system_clock::time_point(1714979289s);

// The first duration moves the instant itself; the offset changes only how that instant is shown.
struct TimeCase {
  system_clock::duration sinceInstant;
  std::chrono::seconds offset;
  const char* want;
};

TEST(FormatRfc3339Nano, WritesUpToNineDigitsAndTheOffset) {
  // Trailing zeros of the fraction are dropped, so 120ms gives .12 and a whole second has no
  // point. An offset can change the date: 07:08:09 less 8 hours is 23:08:09 on the day before. The
  // 123456700ns row is a multiple of 100ns, so it also fits a clock with ticks of that size.
  const TimeCase cases[] = {
      {0s, 0s, "2024-05-06T07:08:09Z"},
      {std::chrono::duration_cast<system_clock::duration>(123456700ns), 0s, "2024-05-06T07:08:09.1234567Z"},
      {120ms, 0s, "2024-05-06T07:08:09.12Z"},
      {1us, 0s, "2024-05-06T07:08:09.000001Z"},
      {0s, 2h, "2024-05-06T09:08:09+02:00"},
      {0s, -(5h + 30min), "2024-05-06T01:38:09-05:30"},
      {500ms, -8h, "2024-05-05T23:08:09.5-08:00"},
      {-kInstant.time_since_epoch(), 0s, "1970-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FormatRfc3339Nano(kInstant + c.sinceInstant, c.offset), c.want);
  }
}

#if !defined(_WIN32)
// Puts the process in central European time (UTC+1, summer time UTC+2) for one test.
class CentralEuropeanTime : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string first, since the setenv below may invalidate the pointer from getenv.
    if (const char* tz = std::getenv("TZ")) saved_ = tz;
    setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    tzset();
  }
  void TearDown() override {
    // The optional tells a variable that was not set from one that had a value, so the environment
    // ends up as it was. tzset then makes the C library read it again.
    if (saved_) {
      setenv("TZ", saved_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::optional<std::string> saved_;
};

TEST_F(CentralEuropeanTime, LastCheckIsLocalTimeWithTheOffsetInForceThen) {
  State summer;
  summer.LastCheckWall = kInstant + 250ms;
  EXPECT_EQ(ToJSON(summer).as_object().at("last_check"), "2024-05-06T09:08:09.25+02:00");
  State winter;
  // 07:08:09Z is 08:08:09 in winter and 09:08:09 in summer. Using today's offset for both records
  // would fail one of the two checks, whatever the season of the run.
  winter.LastCheckWall = kInstant - 24h * 120;  // 2024-01-07
  EXPECT_EQ(ToJSON(winter).as_object().at("last_check"), "2024-01-07T08:08:09+01:00");
}
#endif

std::vector<std::string> keysOf(const boost::json::value& v) {
  std::vector<std::string> keys;
  // Members come in the order they were inserted, so the ElementsAre checks below cover key order
  // too.
  for (const auto& member : v.as_object()) keys.emplace_back(member.key());
  return keys;
}

TEST(StateJson, UpRecordLeavesOutErrorAndNeverWritesStatus) {
  State up;
  up.Name = "lobby";
  up.Up = true;
  up.LastCheckWall = kInstant;
  up.LatencyMS = 12;
  up.Version = "1.21";
  up.Online = 3;
  up.Max = 20;
  up.status = R"({"players":{"max":20,"online":3}})";
  const auto json = ToJSON(up);
  EXPECT_THAT(keysOf(json),
              ::testing::ElementsAre("name", "up", "last_check", "latency_ms", "version", "online", "max"));
  const auto& obj = json.as_object();
  EXPECT_EQ(obj.at("name"), "lobby");
  EXPECT_EQ(obj.at("up"), true);
  EXPECT_EQ(obj.at("latency_ms"), 12);
  EXPECT_EQ(obj.at("version"), "1.21");
  EXPECT_EQ(obj.at("online"), 3);
  EXPECT_EQ(obj.at("max"), 20);
}

TEST(StateJson, DownRecordWritesErrorAndLeavesOutEmptyVersion) {
  State down;
  down.Name = "lobby";
  down.LastCheckWall = kInstant;
  down.Error = "dial tcp 10.0.0.5:25565: i/o timeout";
  const auto json = ToJSON(down);
  // The latency and both counts are written although nothing set them here; of the fields left
  // alone, only the version is missing.
  EXPECT_THAT(keysOf(json), ::testing::ElementsAre("name", "up", "last_check", "latency_ms", "error", "online", "max"));
  EXPECT_EQ(json.as_object().at("error"), "dial tcp 10.0.0.5:25565: i/o timeout");
  EXPECT_EQ(json.as_object().at("up"), false);
}

}  // namespace
