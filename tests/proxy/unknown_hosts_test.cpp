/*
 * Checks a bounded record of host names through its snapshots: spellings of one name share an
 * entry, a repeat raises its count and moves it to the front, and a full record drops its stalest
 * entry.
 */
#include "proxy/unknown_hosts.hpp"

#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::proxy {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::system_clock;

// Keeps the snapshot's order, so comparing the result checks recency as well as membership.
std::vector<std::string> hosts(const UnknownHosts& u) {
  std::vector<std::string> out;
  for (const auto& e : u.Snapshot()) out.push_back(e.host);
  return out;
}

TEST(UnknownHosts, CountsEachNormalisedAddressOnceMostRecentFirst) {
  UnknownHosts u;
  u.Record("Nowhere.Example.COM.");
  u.Record("other.example");
  // Matches the first entry once case and the trailing dot are ignored, so that entry reaches
  // count 2 and passes other.example.
  u.Record("nowhere.example.com");
  u.Record("<b>x</b>\0hidden");
  const auto entries = u.Snapshot();
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(hosts(u), (std::vector<std::string>{"<b>x</b>", "nowhere.example.com", "other.example"}));
  EXPECT_EQ(entries[1].count, 2);
  EXPECT_EQ(entries[2].count, 1);
}

TEST(UnknownHosts, ForgetsTheOneSeenLongestAgoPastItsCapacity) {
  UnknownHosts u(3);
  const Clock::time_point t0{seconds(1'700'000'000)};
  u.recordForTest("a", t0);
  u.recordForTest("b", t0 + seconds(1));
  u.recordForTest("c", t0 + seconds(2));
  u.recordForTest("a", t0 + seconds(3));  // a is recent again, so b goes next
  u.recordForTest("d", t0 + seconds(4));
  EXPECT_EQ(hosts(u), (std::vector<std::string>{"d", "a", "c"}));
  EXPECT_EQ(u.Snapshot()[1].count, 2);
  EXPECT_EQ(u.Snapshot()[1].lastSeen, t0 + seconds(3));
  // A flood of distinct names costs no more than the capacity.
  for (int i = 0; i < 10'000; ++i) u.recordForTest("flood-" + std::to_string(i), t0 + seconds(5));
  EXPECT_EQ(u.Snapshot().size(), 3u);
  // All flood entries share one time, so call order must break the tie.
  EXPECT_EQ(hosts(u).front(), "flood-9999");
}

}  // namespace
}  // namespace corvane::proxy
