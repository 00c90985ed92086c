// Saves and polls from many threads at once, and the awaited save: every file operation
// of the Manager runs in turn on its file thread, so the file, the bytes last taken into
// account and the record in force never drift apart.
#include "config/manager.hpp"

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "manager_fixture.hpp"
#include "sys/file.hpp"

namespace corvane::config {
namespace {

namespace asio = boost::asio;
using Logs = std::vector<std::string>;
using testing::kLobby;

constexpr auto kPatience = std::chrono::seconds(30);

// A record with one server whose name tells the writer and the round apart.
Config named(const std::string& name) {
  Server s;
  s.Name = name;
  s.Domains = {name + ".example.com"};
  s.Addresses = {"127.0.0.1:25565"};
  Config c;
  c.Servers.push_back(std::move(s));
  return c;
}

class Order : public testing::ManagerFixture {
 protected:
  // A Manager on kLobby whose subscriber remembers the record it was last called with.
  std::unique_ptr<Manager> openRemembering() {
    std::unique_ptr<Manager> m = open(kLobby);
    if (m) {
      m->OnChange([this](const ConfigPtr& cfg) {
        const std::lock_guard lock(seenMu_);
        seen_ = cfg;
      });
    }
    return m;
  }
  ConfigPtr seen() {
    const std::lock_guard lock(seenMu_);
    return seen_;
  }

  std::mutex seenMu_;
  ConfigPtr seen_;
};

// Savers on several threads (plain and awaited) race pollers. Whoever comes last, the
// file, the record in force and what the subscribers were last told agree, and no poll
// ever finds the file changed behind the bytes a save took into account.
TEST_F(Order, RacingSavesAndPollsLeaveTheFileAndTheRecordInForceEqual) {
  const std::unique_ptr<Manager> m = openRemembering();
  ASSERT_NE(m, nullptr);
  constexpr int kRounds = 20;
  constexpr int kSavers = 4;
  constexpr int kSavesEach = 5;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    std::vector<std::thread> threads;
    for (int saver = 0; saver < kSavers; ++saver) {
      threads.emplace_back([&, saver] {
        for (int i = 0; i < kSavesEach; ++i) {
          EXPECT_TRUE(m->saveForTest(named(fmt::format("s{}-{}-{}", round, saver, i))).ok());
        }
      });
    }
    threads.emplace_back([&] {
      asio::io_context context;
      for (int i = 0; i < kSavesEach; ++i) {
        asio::co_spawn(context, m->AsyncSave(named(fmt::format("a{}-{}", round, i))),
                       [](std::exception_ptr failure, Status saved) {
                         EXPECT_EQ(failure, nullptr);
                         EXPECT_TRUE(saved.ok());
                       });
      }
      context.run();
    });
    for (int poller = 0; poller < 2; ++poller) {
      threads.emplace_back([&] {
        for (int i = 0; i < kSavers * kSavesEach; ++i) m->reloadIfChangedForTest();
      });
    }
    for (std::thread& t : threads) t.join();

    const Result<std::string> file = sys::ReadFile(path_);
    ASSERT_TRUE(file.ok()) << file.error().text();
    EXPECT_EQ(*Parse(*file), *m->Current());
    EXPECT_EQ(seen(), m->Current()) << "the subscribers were last told of another record";
    m->reloadIfChangedForTest();  // the file is what was last taken into account
    EXPECT_EQ(takeLogs(), Logs{});
  }
}

TEST_F(Order, AwaitedSaveRunsOnTheFileThreadAndResumesOnTheCallersThread) {
  const std::unique_ptr<Manager> m = openRemembering();
  ASSERT_NE(m, nullptr);
  std::thread::id subscriberThread;
  m->OnChange([&](const ConfigPtr&) { subscriberThread = std::this_thread::get_id(); });

  asio::io_context context;
  std::vector<std::string> results;
  std::thread::id resumedOn;
  asio::co_spawn(
      context,
      [&]() -> asio::awaitable<void> {
        results.push_back((co_await m->AsyncSave(named("lobby2"))).ok() ? "saved" : "failed");
        Config twice = named("x");
        twice.Servers.push_back(twice.Servers[0]);
        const Status refused = co_await m->AsyncSave(twice);
        results.push_back(refused.ok() ? "saved" : refused.error().text());
        resumedOn = std::this_thread::get_id();
      },
      asio::detached);
  context.run();

  EXPECT_EQ(results, (std::vector<std::string>{"saved", R"(two servers are named "x". Names must be different)"}));
  EXPECT_EQ(resumedOn, std::this_thread::get_id());
  EXPECT_NE(subscriberThread, std::thread::id());
  EXPECT_NE(subscriberThread, std::this_thread::get_id()) << "the subscribers run on the file thread";
  EXPECT_EQ(m->Current()->Servers.at(0).Name, "lobby2");
  EXPECT_EQ(*Parse(*sys::ReadFile(path_)), *m->Current());
  EXPECT_EQ(takeLogs(), Logs{});
}

TEST_F(Order, RequestedReloadPollsOnTheFileThread) {
  const std::unique_ptr<Manager> m = open("{}");
  ASSERT_NE(m, nullptr);
  std::promise<std::thread::id> reloaded;
  m->OnChange([&](const ConfigPtr&) { reloaded.set_value(std::this_thread::get_id()); });
  write(kLobby);

  m->RequestReload();
  std::future<std::thread::id> on = reloaded.get_future();
  ASSERT_EQ(on.wait_for(kPatience), std::future_status::ready);
  EXPECT_NE(on.get(), std::this_thread::get_id());
  EXPECT_EQ(m->Current()->Servers.at(0).Name, "lobby");
  m->reloadIfChangedForTest();  // queued behind the requested poll, so its log line is out
  EXPECT_EQ(takeLogs(), Logs{"level=INFO msg=\"config reloaded\" servers=1"});
}

// What a hang-up signal's READY=1 waits for: the completion runs once the poll is over,
// the new record in force and its subscribers run, and also when the file is unchanged.
TEST_F(Order, RequestedReloadCompletesAfterThePoll) {
  const std::unique_ptr<Manager> m = open("{}");
  ASSERT_NE(m, nullptr);
  std::vector<std::string> events;  // touched on the file thread only
  m->OnChange([&](const ConfigPtr& next) { events.push_back("subscriber " + next->Servers.at(0).Name); });
  write(kLobby);

  std::promise<void> done;
  m->RequestReload([&](const Manager::ReloadOutcome& outcome) {
    EXPECT_EQ(outcome.kind, Manager::ReloadOutcome::Kind::Reloaded);
    events.push_back("done " + m->Current()->Servers.at(0).Name);
    done.set_value();
  });
  ASSERT_EQ(done.get_future().wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(events, (std::vector<std::string>{"subscriber lobby", "done lobby"}));

  std::promise<void> unchanged;
  m->RequestReload([&](const Manager::ReloadOutcome& outcome) {
    EXPECT_EQ(outcome.kind, Manager::ReloadOutcome::Kind::Unchanged);
    unchanged.set_value();
  });
  ASSERT_EQ(unchanged.get_future().wait_for(kPatience), std::future_status::ready);
  EXPECT_EQ(events.size(), 2u);
  EXPECT_EQ(takeLogs(), (Logs{"level=INFO msg=\"config reloaded\" servers=1", "level=INFO msg=\"config unchanged\""}));
}

// A content that does not load: every requested reload says so again, with the reason,
// where the watcher's polls report it once; the record in force stays.
TEST_F(Order, EveryRequestedReloadReportsARejectedContent) {
  const std::unique_ptr<Manager> m = open(kLobby);
  ASSERT_NE(m, nullptr);
  write("{\"servers\": [");
  m->reloadIfChangedForTest();
  m->reloadIfChangedForTest();  // the same content: quiet
  for (int i = 0; i < 2; ++i) {
    std::promise<Manager::ReloadOutcome> found;
    m->RequestReload([&](const Manager::ReloadOutcome& outcome) { found.set_value(outcome); });
    std::future<Manager::ReloadOutcome> outcome = found.get_future();
    ASSERT_EQ(outcome.wait_for(kPatience), std::future_status::ready);
    const Manager::ReloadOutcome got = outcome.get();
    EXPECT_EQ(got.kind, Manager::ReloadOutcome::Kind::Rejected);
    EXPECT_FALSE(got.error.empty());
  }
  EXPECT_EQ(m->Current()->Servers.at(0).Name, "lobby");
  const Logs logs = takeLogs();
  ASSERT_EQ(logs.size(), 3u) << "the poll once, each request again";
  for (const std::string& line : logs) {
    EXPECT_TRUE(line.starts_with("level=ERROR msg=\"config reload rejected, keeping previous config\" err=")) << line;
  }
}

// A task on the file thread that fails (here a subscriber that throws during a
// requested reload) is logged, and the thread goes on with the next task.
TEST_F(Order, AFailedFileTaskIsLoggedAndTheThreadGoesOn) {
  const std::unique_ptr<Manager> m = open("{}");
  ASSERT_NE(m, nullptr);
  m->OnChange([](const ConfigPtr&) { throw std::runtime_error("subscriber broke"); });
  write(kLobby);
  m->RequestReload();
  m->reloadIfChangedForTest();  // runs after the requested poll, on the same thread
  EXPECT_EQ(m->Current()->Servers.at(0).Name, "lobby");
  EXPECT_EQ(takeLogs(), Logs{"level=ERROR msg=\"config file task failed\" err=\"subscriber broke\""});
}

}  // namespace
}  // namespace corvane::config
