#include "history/history.hpp"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::history {
namespace {

// A day-aligned moment, so that minutes start at multiples of 60.
constexpr std::int64_t kStart = 1'700'000'040;

Sample at(std::int64_t t, std::uint32_t connections = 1) {
  return Sample{.t = t,
                .bytesIn = 100,
                .bytesOut = 200,
                .active = 3,
                .connections = connections,
                .online = 5,
                .latencyMs = 7,
                .up = true};
}

using Servers = std::vector<std::pair<std::string, Sample>>;

TEST(Ring, KeepsTheNewestInOrderOnceItWraps) {
  Ring ring(4);
  EXPECT_TRUE(ring.samples().empty());
  for (std::int64_t t = 0; t < 10; ++t) ring.push(Sample{.t = t});
  std::vector<std::int64_t> ts;
  for (const Sample& s : ring.samples()) ts.push_back(s.t);
  EXPECT_EQ(ts, (std::vector<std::int64_t>{6, 7, 8, 9}));
}

TEST(History, HourHoldsTheLastHourAtTenSeconds) {
  History h;
  const std::size_t extra = 25;
  for (std::size_t i = 0; i < kHourSamples + extra; ++i) {
    h.Record(at(kStart + static_cast<std::int64_t>(i) * kIntervalSecs), {});
  }
  const Series totals = h.Totals();
  ASSERT_EQ(totals.hour.size(), kHourSamples);
  EXPECT_EQ(totals.hour.front().t, kStart + static_cast<std::int64_t>(extra) * kIntervalSecs);
  EXPECT_EQ(totals.hour.back().t, kStart + static_cast<std::int64_t>(kHourSamples + extra - 1) * kIntervalSecs);
}

TEST(History, RollsAMinuteUpWhenTheNextBegins) {
  History h;
  // The first minute: six samples with different counts and gauges; the last gauges win.
  for (int i = 0; i < 6; ++i) {
    Sample s = at(kStart + i * 10, static_cast<std::uint32_t>(i + 1));
    s.active = static_cast<std::uint32_t>(10 + i);
    s.up = i % 2 == 0;
    h.Record(s, {});
  }
  EXPECT_TRUE(h.Totals().day.empty());  // not rolled up until the minute is over
  h.Record(at(kStart + 60), {});
  const std::vector<Sample> day = h.Totals().day;
  ASSERT_EQ(day.size(), 1u);
  EXPECT_EQ(day[0], (Sample{.t = kStart,
                            .bytesIn = 600,
                            .bytesOut = 1200,
                            .active = 15,
                            .connections = 21,
                            .online = 5,
                            .latencyMs = 7,
                            .up = false}));
}

TEST(History, DayWrapsAfterTwentyFourHours) {
  History h;
  for (std::size_t m = 0; m < kDayMinutes + 3; ++m) h.Record(at(kStart + static_cast<std::int64_t>(m) * 60), {});
  const std::vector<Sample> day = h.Totals().day;
  ASSERT_EQ(day.size(), kDayMinutes);
  EXPECT_EQ(day.front().t, kStart + 2 * 60);
  EXPECT_EQ(day.back().t, kStart + static_cast<std::int64_t>(kDayMinutes + 1) * 60);
}

TEST(History, FollowsTheConfiguredServers) {
  History h;
  h.Record(at(kStart), Servers{{"lobby", at(kStart)}, {"alpha", at(kStart)}});
  h.Record(at(kStart + 10), Servers{{"lobby", at(kStart + 10)}, {"alpha", at(kStart + 10)}});
  std::vector<std::string> names;
  for (const auto& [name, series] : h.Servers()) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"alpha", "lobby"}));
  EXPECT_EQ(h.Server("lobby")->hour.size(), 2u);

  // "lobby" renamed to "hub": its history goes, and the new name starts with one sample.
  h.Record(at(kStart + 20), Servers{{"hub", at(kStart + 20)}, {"alpha", at(kStart + 20)}});
  EXPECT_FALSE(h.Server("lobby"));
  EXPECT_EQ(h.Server("hub")->hour.size(), 1u);
  EXPECT_EQ(h.Server("alpha")->hour.size(), 3u);

  // Coming back is a fresh start too.
  h.Record(at(kStart + 30), Servers{{"lobby", at(kStart + 30)}});
  EXPECT_EQ(h.Server("lobby")->hour.size(), 1u);
  EXPECT_EQ(h.Servers().size(), 1u);
}

TEST(History, MemoryStaysUnderTheCapWithManyServers) {
  const std::size_t hourBytes = kHourSamples * sizeof(Sample);
  const std::size_t seriesBytes = hourBytes + kDayMinutes * sizeof(Sample);
  ASSERT_EQ(seriesBytes, 72'000u);
  // Room for the totals, three servers with a day and two more with an hour alone.
  const std::size_t cap = seriesBytes + 3 * seriesBytes + 2 * hourBytes + 100;
  History h(History::Options{.memoryCap = cap});
  // Across a minute's end, so that servers with a day ring have a minute in it.
  for (std::int64_t t : {kStart, kStart + 60}) {
    Servers servers;
    for (int i = 0; i < 1000; ++i) servers.emplace_back("server-" + std::to_string(1000 + i), at(t));
    h.Record(at(t), servers);
  }

  EXPECT_LE(h.memoryBytesForTest(), cap);
  EXPECT_EQ(h.memoryBytesForTest(), seriesBytes + 3 * seriesBytes + 2 * hourBytes);
  const auto all = h.Servers();
  ASSERT_EQ(all.size(), 5u);  // past the cap, no history at all
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(all[i].first);
    EXPECT_EQ(all[i].first, "server-" + std::to_string(1000 + i));  // the first to arrive
    EXPECT_EQ(all[i].second.hour.size(), 2u);
    EXPECT_EQ(all[i].second.day.size(), i < 3 ? 1u : 0u);
  }
  EXPECT_FALSE(h.Server("server-1005"));

  // Dropping servers gives their memory back, and the room goes to the next ones.
  h.Record(at(kStart + 70), Servers{{"late", at(kStart + 70)}});
  EXPECT_EQ(h.memoryBytesForTest(), 2 * seriesBytes);
  EXPECT_EQ(History().memoryBytesForTest(), seriesBytes);
}

}  // namespace
}  // namespace corvane::history
