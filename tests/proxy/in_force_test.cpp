#include "proxy/in_force.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace corvane::proxy {
namespace {

// A record with the given servers; MaxConnsPerIP tells records apart.
config::ConfigPtr record(std::int64_t mark, const std::vector<std::string>& servers = {"lobby"}) {
  auto cfg = std::make_shared<config::Config>();
  cfg->MaxConnsPerIP = mark;
  for (const std::string& name : servers) {
    config::Server server;
    server.Name = name;
    server.Domains = {name + ".example.com"};
    server.Addresses = {"127.0.0.1:25566"};
    cfg->Servers.push_back(std::move(server));
  }
  return cfg;
}

TEST(InForceCell, ReadersOnEveryThreadFollowEachChangeAndKeepWhatTheyHold) {
  constexpr std::int64_t kChanges = 200;
  constexpr int kReaders = 4;
  InForceCell cell(std::make_shared<const InForce>(record(0)));
  std::atomic<int> faults{0};
  std::atomic<bool> published{false};  // every change is in
  std::vector<std::thread> readers;
  for (int r = 0; r < kReaders; ++r) {
    readers.emplace_back([&] {
      // A handle taken before later changes stays whole; a thread never sees an older
      // record after a newer one.
      std::shared_ptr<const InForce> held = cell.Current();
      const std::int64_t first = held->cfg()->MaxConnsPerIP;
      std::int64_t last = first;
      for (;;) {
        const bool allIn = published.load(std::memory_order_acquire);
        const std::shared_ptr<const InForce> now = cell.Current();
        const std::int64_t mark = now->cfg()->MaxConnsPerIP;
        if (mark < last || now->router().Match("lobby.example.com") == nullptr) faults.fetch_add(1);
        last = mark;
        if (mark == kChanges) break;
        // A read that begins after the last change must see it.
        if (allIn) {
          faults.fetch_add(1);
          break;
        }
      }
      if (held->cfg()->MaxConnsPerIP != first || held->router().Match("lobby.example.com") == nullptr) {
        faults.fetch_add(1);
      }
    });
  }
  for (std::int64_t mark = 1; mark <= kChanges; ++mark) {
    cell.Publish(std::make_shared<const InForce>(record(mark)));
    // The publishing thread reads what it published, or a later one.
    if (cell.Current()->cfg()->MaxConnsPerIP < mark) faults.fetch_add(1);
  }
  published.store(true, std::memory_order_release);
  for (auto& t : readers) t.join();
  EXPECT_EQ(faults.load(), 0);
}

TEST(InForceCell, TwoCellsOnOneThreadGiveTheirOwnBundles) {
  InForceCell a(std::make_shared<const InForce>(record(1)));
  InForceCell b(std::make_shared<const InForce>(record(2)));
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(a.Current()->cfg()->MaxConnsPerIP, 1);
    EXPECT_EQ(b.Current()->cfg()->MaxConnsPerIP, 2);
  }
}

TEST(InForce, GivesAServersRecordOnlyOnceAskedAndTheSameOneForItsNameInEveryRecord) {
  Stats stats;
  const InForce first(record(1, {"lobby", "survival"}));
  const InForce second(record(2, {"survival"}));
  EXPECT_TRUE(stats.Snapshot().Servers.empty());  // records are made on first use

  serverStats& survival = first.counters(first.cfg()->Servers[1], stats);
  EXPECT_EQ(&survival, &stats.server("survival"));
  EXPECT_EQ(&first.counters(first.cfg()->Servers[1], stats), &survival);
  EXPECT_EQ(&second.counters(second.cfg()->Servers[0], stats), &survival);
  ASSERT_EQ(stats.Snapshot().Servers.size(), 1u);  // lobby was never asked for
  EXPECT_NE(&first.counters(first.cfg()->Servers[0], stats), &survival);
}

}  // namespace
}  // namespace corvane::proxy
