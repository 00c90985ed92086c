#include "proxy/stats.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "json/write.hpp"

namespace corvane::proxy {
namespace {

using namespace std::chrono_literals;

// A Stats started at a fixed moment, so uptimes are exact.
class StatsTest : public ::testing::Test {
 protected:
  const Stats::SystemTime wallStart_ = std::chrono::system_clock::time_point(1'700'000'000s);
  // Uptime is measured from this steady-clock value, while the wall-clock start is only reported
  // back as Started. Both must be declared before stats_, because members are initialised in
  // declaration order and stats_ is built from them.
  const Stats::SteadyTime start_ = Stats::SteadyTime(1000h);
  Stats stats_{wallStart_, start_};
};

TEST_F(StatsTest, FreshSnapshotIsZeroWithNullServers) {
  const Snapshot snap = stats_.Snapshot(start_);
  EXPECT_EQ(snap, Snapshot{});
  EXPECT_EQ(stats_.Started, wallStart_);
  // With no server looked up yet, the list is written as null and not as an empty array.
  EXPECT_EQ(json::Write(ToJSON(snap)),
            R"({"uptime_secs":0,"active":0,"total":0,"rejected":0,"unknown_host":0,"servers":null})");
}

TEST_F(StatsTest, UptimeIsTruncatedToWholeSeconds) {
  EXPECT_EQ(stats_.Snapshot(start_ + 999ms).UptimeSecs, 0);
  // 59,900 ms is 59.9 s and must give 59, which rounding would turn into 60.
  EXPECT_EQ(stats_.Snapshot(start_ + 59'900ms).UptimeSecs, 59);
  EXPECT_EQ(stats_.Snapshot(start_ + 60s).UptimeSecs, 60);
}

TEST_F(StatsTest, SameNameGivesSameRecordFromAnyThread) {
  // Each thread writes its own element and the array is read only after both joins, so the plain
  // pointers need no lock.
  serverStats* fromThread[2] = {nullptr, nullptr};
  // Both threads spin until both have started, so that their first lookups overlap. A
  // spin rather than std::latch, whose atomic wait can deadlock in mingw-w64's runtime.
  std::atomic<int> started{0};
  auto lookUp = [&](serverStats*& out) {
    started.fetch_add(1);
    while (started.load() < 2) std::this_thread::yield();
    out = &stats_.server("lobby");
  };
  std::thread a(lookUp, std::ref(fromThread[0]));
  std::thread b(lookUp, std::ref(fromThread[1]));
  a.join();
  b.join();

  EXPECT_EQ(fromThread[0], fromThread[1]);
  EXPECT_EQ(fromThread[0], &stats_.server("lobby"));
  // Names are case-sensitive here. This lookup also creates the second record that the size check
  // below counts.
  EXPECT_NE(fromThread[0], &stats_.server("Lobby"));
  EXPECT_EQ(stats_.Snapshot(start_).Servers.size(), 2u);
}

TEST_F(StatsTest, ListsServersInByteOrderWithTheirCounts) {
  std::int64_t n = 1;
  // Creation order differs from the expected order on purpose: b gets 1, a gets 2, c gets 3 and Z
  // gets 4.
  for (const char* name : {"b", "a", "c", "Z"}) stats_.server(name).total.fetch_add(n++);
  // The proxy-wide counters are independent of the server records: the total stays 7 although the
  // servers' totals add up to 10.
  stats_.total.fetch_add(7);
  stats_.rejected.fetch_add(2);
  stats_.unknown.fetch_add(1);
  stats_.active.fetch_add(3);
  serverStats& a = stats_.server("a");
  a.active.fetch_add(1);
  a.failures.fetch_add(4);
  a.bytesIn.fetch_add(1000);
  a.bytesOut.fetch_add(20000);

  const Snapshot snap = stats_.Snapshot(start_ + 5s);
  ASSERT_EQ(snap.Servers.size(), 4u);
  // Capitals sort before small letters in byte order, so Z comes first. The values after the name
  // are active, total, failures, bytes in and bytes out.
  EXPECT_EQ(snap.Servers[0], (ServerSnapshot{"Z", 0, 4, 0, 0, 0}));
  EXPECT_EQ(snap.Servers[1], (ServerSnapshot{"a", 1, 2, 4, 1000, 20000}));
  EXPECT_EQ(snap.Servers[2], (ServerSnapshot{"b", 0, 1, 0, 0, 0}));
  EXPECT_EQ(snap.Servers[3], (ServerSnapshot{"c", 0, 3, 0, 0, 0}));

  EXPECT_EQ(json::Write(ToJSON(snap)),
            R"({"uptime_secs":5,"active":3,"total":7,"rejected":2,"unknown_host":1,"servers":[)"
            R"({"name":"Z","active":0,"total":4,"failures":0,"bytes_in":0,"bytes_out":0},)"
            R"({"name":"a","active":1,"total":2,"failures":4,"bytes_in":1000,"bytes_out":20000},)"
            R"({"name":"b","active":0,"total":1,"failures":0,"bytes_in":0,"bytes_out":0},)"
            R"({"name":"c","active":0,"total":3,"failures":0,"bytes_in":0,"bytes_out":0}]})");
}

TEST_F(StatsTest, KeepsRecordsOfNamesNoLongerRoutedTo) {
  stats_.server("old").total.fetch_add(5);
  stats_.server("new").total.fetch_add(1);

  Snapshot snap = stats_.Snapshot(start_);
  ASSERT_EQ(snap.Servers.size(), 2u);
  EXPECT_EQ(snap.Servers[0], (ServerSnapshot{"new", 0, 1, 0, 0, 0}));
  EXPECT_EQ(snap.Servers[1], (ServerSnapshot{"old", 0, 5, 0, 0, 0}));

  // A name that comes back continues where it left off.
  stats_.server("old").total.fetch_add(1);
  snap = stats_.Snapshot(start_);
  EXPECT_EQ(snap.Servers[1], (ServerSnapshot{"old", 0, 6, 0, 0, 0}));
}

// A connection as the accept loop counts it and its handler takes the count over.
OpenConnection accepted(Stats& stats) {
  stats.open.fetch_add(1, std::memory_order_relaxed);
  return OpenConnection::Adopt(stats.open);
}

TEST_F(StatsTest, PlacesAreClaimedUpToTheLimitAndGivenBack) {
  serverStats& lobby = stats_.server("lobby");
  {
    ServerPlace first = ServerPlace::Claim(lobby, 2);
    ServerPlace second = ServerPlace::Claim(lobby, 2);
    EXPECT_TRUE(first.holds() && second.holds());
    EXPECT_TRUE(ServerPlace::Full(lobby, 2));
    EXPECT_FALSE(ServerPlace::Claim(lobby, 2).holds());
    first.reset();  // a failed dial gives its place back at once
    ServerPlace third = ServerPlace::Claim(lobby, 2);
    EXPECT_TRUE(third.holds());
    // A place that became a relay's stays taken until the relay ends.
    {
      const ActiveRelay relay(stats_.active, std::move(third), accepted(stats_));
      EXPECT_FALSE(third.holds());
      EXPECT_EQ(lobby.active.load(), 1);
      EXPECT_EQ(stats_.open.load(), 1);
      EXPECT_FALSE(ServerPlace::Claim(lobby, 2).holds());
    }
    EXPECT_EQ(lobby.active.load(), 0);
    EXPECT_EQ(stats_.open.load(), 0);
    EXPECT_EQ(lobby.places.load(), 1);
  }
  EXPECT_EQ(lobby.places.load(), 0);
  // Without a limit every claim holds, and is still counted.
  std::vector<ServerPlace> unlimited;
  for (int i = 0; i < 5; ++i) unlimited.push_back(ServerPlace::Claim(lobby, 0));
  for (int i = 0; i < 5; ++i) unlimited.push_back(ServerPlace::Claim(lobby, -1));
  EXPECT_EQ(lobby.places.load(), 10);
  EXPECT_FALSE(ServerPlace::Claim(lobby, 10).holds());
  unlimited.clear();
  EXPECT_EQ(lobby.places.load(), 0);
}

TEST_F(StatsTest, NoMoreConnectionsThanTheLimitHoldPlacesUnderConcurrency) {
  // Eight threads claim places on one server with a limit of 3, half of them becoming
  // relays: never more than 3 are held at once, and every place comes back.
  constexpr int kThreads = 8;
  constexpr int kRounds = 4000;
  constexpr std::int64_t kLimit = 3;
  serverStats& lobby = stats_.server("lobby");
  std::atomic<int> held{0};
  std::atomic<int> maxHeld{0};
  std::atomic<int> claimed{0};
  std::atomic<int> started{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      started.fetch_add(1);
      while (started.load() < kThreads) std::this_thread::yield();
      for (int i = 0; i < kRounds; ++i) {
        ServerPlace place = ServerPlace::Claim(lobby, kLimit);
        if (!place.holds()) continue;
        claimed.fetch_add(1);
        const int now = held.fetch_add(1) + 1;
        int seen = maxHeld.load();
        while (now > seen && !maxHeld.compare_exchange_weak(seen, now)) {
        }
        std::optional<ActiveRelay> relay;
        if (i % 2 == 0) relay.emplace(stats_.active, std::move(place), accepted(stats_));
        std::this_thread::yield();
        held.fetch_sub(1);
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_LE(maxHeld.load(), kLimit);
  EXPECT_GT(claimed.load(), 0);
  EXPECT_EQ(lobby.places.load(), 0);
  EXPECT_EQ(lobby.active.load(), 0);
  EXPECT_EQ(stats_.active.load(), 0);
  EXPECT_EQ(stats_.open.load(), 0);
}

TEST_F(StatsTest, HandOverToTheRelayKeepsTheConnectionAndItsPlaceCounted) {
  // One thread runs connection after connection through the hand-over, each accepted
  // (with its place) while the one before is a relay and handed over once that relay
  // has ended, so that it is then the only connection there is. Another thread looks all
  // the while: it must never find no connection in the open count (what a graceful stop
  // waits on), nor no place taken.
  serverStats& lobby = stats_.server("lobby");
  constexpr int kConnections = 50000;
  constexpr int kLooks = 10000;
  std::atomic<bool> done{false};
  std::atomic<int> uncounted{0};
  std::atomic<int> placeFree{0};
  std::atomic<int> looks{0};
  std::optional<OpenConnection> handled(accepted(stats_));
  ServerPlace place = ServerPlace::Claim(lobby, 2);
  std::optional<ActiveRelay> relay;
  std::thread watcher([&] {
    while (!done.load()) {
      if (stats_.open.load() < 1) uncounted.fetch_add(1);
      if (lobby.places.load() < 1) placeFree.fetch_add(1);
      looks.fetch_add(1);
    }
  });
  // Until the watcher has looked often enough too (threads start late on a busy machine).
  for (int i = 0; (i < kConnections || looks.load() < kLooks) && place.holds(); ++i) {
    relay.emplace(stats_.active, std::move(place), std::move(*handled));
    // The next connection, with its place, before this relay ends.
    handled.emplace(accepted(stats_));
    place = ServerPlace::Claim(lobby, 2);
    relay.reset();
  }
  EXPECT_TRUE(place.holds());
  done.store(true);
  watcher.join();
  EXPECT_EQ(uncounted.load(), 0);
  EXPECT_EQ(placeFree.load(), 0);
}

}  // namespace
}  // namespace corvane::proxy
