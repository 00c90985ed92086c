#include "proxy/address_limits.hpp"

#include <array>
#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/ip/address.hpp>

#include "net/address.hpp"

namespace {

using namespace std::chrono_literals;
using corvane::proxy::ConnCount;
using corvane::proxy::ConnRate;
using corvane::proxy::PeerGroup;
using std::chrono::steady_clock;

std::string groupOf(const char* address, int prefix) {
  const auto parsed = boost::asio::ip::make_address(address);
  return PeerGroup(parsed, prefix, corvane::net::IpText(parsed));
}

TEST(PeerGroup, GroupsIpv6ByPrefixAndIpv4AlwaysByAddress) {
  const struct {
    const char* address;
    int prefix;
    const char* want;
  } cases[] = {
      {"203.0.113.7", 64, "203.0.113.7"},
      {"203.0.113.7", 1, "203.0.113.7"},
      {"::ffff:203.0.113.7", 64, "203.0.113.7"},  // mapped IPv4 counts as the IPv4 address
      {"::ffff:203.0.113.7", 128, "203.0.113.7"},
      {"2001:db8:1:2:3:4:5:6", 128, "2001:db8:1:2:3:4:5:6"},  // the full length: the address itself
      {"2001:db8:1:2:3:4:5:6", 64, "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff:ffff:ffff:ffff", 64, "2001:db8:1:2::/64"},
      {"2001:db8:1:2:3:4:5:6", 56, "2001:db8:1::/56"},
      {"2001:db8:1:2ff:3:4:5:6", 60, "2001:db8:1:2f0::/60"},  // a prefix inside a group of four
      {"2001:db8:1:2:3:4:5:6", 127, "2001:db8:1:2:3:4:5:6/127"},
      {"2001:db8:1:2:3:4:5:7", 127, "2001:db8:1:2:3:4:5:6/127"},
      {"8001:db8::1", 1, "8000::/1"},
      {"fe80::1%1", 128, "fe80::1"},  // the zone is not part of the address
  };
  for (const auto& c : cases) EXPECT_EQ(groupOf(c.address, c.prefix), c.want) << c.address << " /" << c.prefix;
}

// A clock that moves only when the test moves it.
struct FakeClock {
  steady_clock::time_point now = steady_clock::time_point(1000h);
  ConnRate::Now fn() {
    return [this] { return now; };
  }
};

TEST(ConnRate, BurstOfTwiceTheRateThenTheRateRefills) {
  FakeClock clock;
  ConnRate rate(16, clock.fn());
  for (int i = 0; i < 6; ++i) EXPECT_TRUE(rate.Admit("a", 3)) << i;  // burst 2 × 3
  EXPECT_FALSE(rate.Admit("a", 3));
  EXPECT_FALSE(rate.Admit("a", 3));  // refusals take nothing and give nothing back
  EXPECT_TRUE(rate.Admit("b", 3));   // other groups have their own bucket

  clock.now += 333ms;  // just under one token
  EXPECT_FALSE(rate.Admit("a", 3));
  clock.now += 1ms;
  EXPECT_TRUE(rate.Admit("a", 3));
  EXPECT_FALSE(rate.Admit("a", 3));

  clock.now += 1s;  // three more, not six
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(rate.Admit("a", 3)) << i;
  EXPECT_FALSE(rate.Admit("a", 3));
}

TEST(ConnRate, RefilledBucketsAreDroppedAndTheTableIsCapped) {
  FakeClock clock;
  ConnRate rate(4, clock.fn());
  for (const char* g : {"a", "b", "c"}) EXPECT_TRUE(rate.Admit(g, 1));
  EXPECT_EQ(rate.sizeForTest(), 3u);
  clock.now += 2s;  // every bucket is full again
  EXPECT_TRUE(rate.Admit("d", 1));
  EXPECT_EQ(rate.sizeForTest(), 1u);

  // Random sources beyond the cap: the table stays at the cap, evicting the group seen
  // longest ago, and groups seen lately keep their state (d gains half a token in the
  // half second this takes, too little for another connection).
  EXPECT_TRUE(rate.Admit("d", 1));
  EXPECT_FALSE(rate.Admit("d", 1));
  for (int i = 0; i < 500; ++i) {
    clock.now += 1ms;
    EXPECT_TRUE(rate.Admit("random-" + std::to_string(i), 1));
    EXPECT_LE(rate.sizeForTest(), 4u);
    if (i % 2 == 0) (void)rate.Admit("d", 1);  // d stays among the most recent
  }
  EXPECT_FALSE(rate.Admit("d", 1));
  EXPECT_EQ(rate.sizeForTest(), 4u);
}

TEST(ConnCount, HoldsTheLimitUnderConcurrency) {
  // Eight threads race for slots of one group with a limit of 3: at most 3 win at any
  // time, and giving every slot back removes the group.
  constexpr int kThreads = 8;
  constexpr int kRounds = 2000;
  ConnCount count;
  std::atomic<int> held{0};
  std::atomic<int> maxHeld{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kRounds; ++i) {
        std::optional<ConnCount::Slot> slot = count.Acquire("203.0.113.7", 3);
        if (!slot) continue;
        const int now = held.fetch_add(1) + 1;
        int seen = maxHeld.load();
        while (now > seen && !maxHeld.compare_exchange_weak(seen, now)) {
        }
        held.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(maxHeld.load(), 3);
  EXPECT_EQ(count.groupsForTest(), 0u);
}

TEST(ConnCount, HoldsEachGroupsLimitWhileManyGroupsRaceAtOnce) {
  // Groups spread over the table's parts, each raced for by every thread with a limit
  // of 2: no group ever holds more, and every group goes with its last slot.
  constexpr int kThreads = 8;
  constexpr int kGroups = 64;
  constexpr int kRounds = 4000;
  ConnCount count;
  std::array<std::atomic<int>, kGroups> held{};
  std::atomic<int> overLimit{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        const int group = (i * 7 + t) % kGroups;
        std::optional<ConnCount::Slot> slot = count.Acquire("198.51.100." + std::to_string(group), 2);
        if (!slot) continue;
        if (held[group].fetch_add(1) + 1 > 2) overLimit.fetch_add(1);
        held[group].fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overLimit.load(), 0);
  EXPECT_EQ(count.groupsForTest(), 0u);
}

TEST(ConnCount, CountsEvenWithoutALimitAndGivesASlotBackOnceItGoes) {
  ConnCount count;
  std::vector<ConnCount::Slot> held;
  const auto take = [&](const char* group, std::int64_t limit) {
    std::optional<ConnCount::Slot> slot = count.Acquire(group, limit);
    if (slot) held.push_back(std::move(*slot));
    return slot.has_value();
  };
  EXPECT_TRUE(take("a", 2));
  EXPECT_TRUE(take("a", 2));
  EXPECT_FALSE(take("a", 2));
  EXPECT_TRUE(take("b", 2));  // other groups are separate
  {
    // A slot moved on is given back once, by its last holder.
    ConnCount::Slot moved(std::move(held.front()));
  }
  EXPECT_TRUE(take("a", 2));  // a freed slot is usable again
  EXPECT_FALSE(take("a", 2));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(take("c", 0));
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(take("d", -1));
  EXPECT_EQ(count.groupsForTest(), 4u);
  held.clear();
  EXPECT_EQ(count.groupsForTest(), 0u);
}

}  // namespace
