/*
 * Exercises putting idle servers to sleep and starting them when players arrive, with real runs of
 * a small shell script as the wake program. The fixture writes a config, builds the manager and
 * Sleepers on it and runs the wake loop on a thread of its own. Meanwhile the test thread takes
 * holds, waits on futures and reads the script's notes from a file. A test that needs a longer
 * pause or another exit status sets it before the run it is meant for.
 */
#include "wake/sleepers.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_future.hpp>

#include "config/manager.hpp"
#include "health/tracker.hpp"
#include "logging/log.hpp"
#include "net/shutdown.hpp"
#include "support/refusing_port.hpp"

namespace corvane::wake {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Outcome = HeldPlayer::Outcome;

// Sleepers on a configuration file of servers whose backends refuse, with a wake program
// that notes each call in a file and exits with the status the test gave it, and the
// health records put in by hand.
class SleepersTest : public ::testing::Test {
 protected:
  // The script notes "start lobby", sleeps, notes "end lobby" and exits. It reads the pause and
  // status files anew in each run, so a test can change them without rewriting the script; both
  // must exist before the first run, hence the defaults.
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("corvane-sleepers-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
    program_ = (dir_ / "wake").string();
    std::ofstream(program_) << "#!/bin/sh\necho \"$1 $2\" >> " << (dir_ / "calls").string() << "\nsleep $(cat "
                            << (dir_ / "pause").string() << ")\necho \"end $2\" >> " << (dir_ / "calls").string()
                            << "\nexit $(cat " << (dir_ / "status").string() << ")\n";
    ::chmod(program_.c_str(), 0755);
    exitWith(0);
    pauseFor("0");
  }
  // The thread is joined before Sleepers is destroyed, because the loop's coroutine uses it until
  // then, and the directory goes last. A test that never got as far as starting the thread has
  // none to join.
  void TearDown() override {
    // The wake loop and the starts end with the shutdown; then the thread runs dry.
    shutdown_.fire();
    work_.reset();
    if (thread_.joinable()) thread_.join();
    sleepers_.reset();
    std::filesystem::remove_all(dir_);
  }

  void exitWith(int status) { std::ofstream((dir_ / "status").string()) << status << "\n"; }
  void pauseFor(const char* seconds) { std::ofstream((dir_ / "pause").string()) << seconds << "\n"; }

  // Starts serving the servers (name and sleep_after_secs), the wake loop included.
  void serve(const std::vector<std::pair<std::string, int>>& servers) {
    std::string text = R"({"servers": [)";
    for (const auto& [name, sleepAfter] : servers) {
      if (text.back() != '[') text += ',';
      text += R"({"name": ")" + name + R"(", "domains": [")" + name + R"(.example"], "addresses": [")" +
              refusing_.address() + R"("], "sleep_after_secs": )" + std::to_string(sleepAfter) + "}";
    }
    text += "]}";
    const std::string path = (dir_ / "corvane.json").string();
    std::ofstream(path) << text;
    auto manager = config::NewManager(path, log_, config::Offers{.runsPrograms = true, .wakeCommand = true});
    ASSERT_TRUE(manager.ok()) << manager.error().text();
    manager_ = std::move(*manager);
    // Gives the number of relays running to a server: one for the name "busy" and none for others,
    // so a server of that name is kept from being stopped.
    sleepers_ = std::make_unique<Sleepers>(program_, tracker_, log_, [this](std::string_view server) {
      return server == "busy" ? std::int64_t{1} : std::int64_t{0};
    });
    asio::co_spawn(io_, sleepers_->Run(shutdown_, *manager_), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
    // Run has begun, and holds are taken, once a handler posted after it has run.
    asio::post(io_, asio::use_future).get();
  }

  // The reference is into the manager's current record, so it must not be kept across a change of
  // the config.
  const config::Server& server(std::size_t i) const { return manager_->Current()->Servers.at(i); }

  // The returned pointer is the player's place: dropping it makes room for another, so a caller
  // has to keep it for as long as the player should count as held.
  std::shared_ptr<HeldPlayer> hold(std::size_t i = 0) {
    Sleepers::Admitted admitted = sleepers_->Hold(server(i), io_.get_executor());
    EXPECT_EQ(admitted.admission, Sleepers::Admission::Held);
    return admitted.hold;
  }
  // Runs on the loop's thread while the test blocks in get(). The pointer itself is not handed to
  // the coroutine, so the caller keeps it until the future is ready.
  std::future<Outcome> wait(const std::shared_ptr<HeldPlayer>& held) {
    return asio::co_spawn(io_, held->Wait(60s), asio::use_future);
  }

  std::vector<std::string> calls() const {
    std::ifstream file((dir_ / "calls").string());
    std::vector<std::string> lines;
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
  }
  // Waits for the condition, looked at every few milliseconds, for at most ten seconds.
  template <class F>
  bool eventually(F condition) {
    for (auto due = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < due;) {
      if (condition()) return true;
      std::this_thread::sleep_for(10ms);
    }
    // A last look, so that a condition met during the final sleep still counts.
    return condition();
  }
  StartCounts starts(std::size_t i = 0) const {
    for (const SleeperView& view : sleepers_->Views()) {
      if (view.name == server(i).Name) return view.starts;
    }
    return {};
  }

  std::filesystem::path dir_;
  std::string program_;
  asio::io_context io_;
  // Keeps io_.run() from returning while the loop is idle, so that later holds and waits still
  // find a thread to run them.
  asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
  testing::RefusingPort refusing_{io_};
  logging::Logger log_{logging::Level::Info, [](std::string_view) {}};
  health::Tracker tracker_{log_};
  net::ShutdownSignal shutdown_;
  std::unique_ptr<config::Manager> manager_;
  std::unique_ptr<Sleepers> sleepers_;
  std::thread thread_;
};

TEST_F(SleepersTest, PlayersHeldAtOnceStartTheServerOnceAndAreWokenWhenItIsUp) {
  serve({{"lobby", 600}});
  const auto first = hold();
  const auto second = hold();
  EXPECT_EQ(sleepers_->State("lobby"), ServerState::Starting);
  auto firstWoken = wait(first);
  auto secondWoken = wait(second);
  // Two lines mean one complete run. A second start for the second player would add lines of its
  // own and fail the comparison of calls() below.
  ASSERT_TRUE(eventually([&] { return calls().size() == 2; }));
  // A held player's dial reached it.
  sleepers_->MarkUp("lobby");
  EXPECT_EQ(firstWoken.get(), Outcome::Dial);
  EXPECT_EQ(secondWoken.get(), Outcome::Dial);
  EXPECT_EQ(sleepers_->State("lobby"), ServerState::Up);
  EXPECT_EQ(calls(), (std::vector<std::string>{"start lobby", "end lobby"}));
  EXPECT_EQ(starts().ok, 1);
}

TEST_F(SleepersTest, RunsTheCommandForAtMostEightServersAtOnce) {
  // Long enough for runs to overlap: with twelve servers and at most eight runs, the last four
  // have to wait for a free place.
  pauseFor("0.5");
  std::vector<std::pair<std::string, int>> servers;
  for (const char* name : {"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l"}) servers.emplace_back(name, 600);
  serve(servers);
  std::vector<std::shared_ptr<HeldPlayer>> held;
  for (std::size_t i = 0; i < servers.size(); ++i) held.push_back(hold(i));
  ASSERT_TRUE(eventually([&] { return calls().size() == 2 * servers.size(); }));
  // Replayed in the order the runs wrote: never more than eight between a start and its end.
  int running = 0;
  int most = 0;
  for (const std::string& call : calls()) {
    // "start a", "start b", "end a" gives 1, 2, 1 and a most of 2. The end line is written before
    // the script exits, so the replay never counts more runs than were really going.
    running += call.starts_with("start ") ? 1 : -1;
    most = std::max(most, running);
  }
  EXPECT_LE(most, static_cast<int>(Sleepers::kMaxRunsAtOnce));
  // Without this, runs made strictly one after another would pass too, with a most of 1.
  EXPECT_GT(most, 1) << "the runs overlap";
}

TEST_F(SleepersTest, AFailedStartGivesEveryHeldPlayerTheFailureAndPausesTheNextStart) {
  exitWith(3);
  serve({{"lobby", 600}});
  const auto held = hold();
  auto failed = wait(held);
  EXPECT_EQ(failed.get(), Outcome::Failed);
  EXPECT_EQ(sleepers_->State("lobby"), ServerState::Asleep);
  EXPECT_EQ(starts().failed, 1);
  // Within the pause no start is tried: the player is refused as offline.
  EXPECT_EQ(sleepers_->Hold(server(0), io_.get_executor()).admission, Sleepers::Admission::Paused);
  // Still the one run, so the refused hold started nothing.
  EXPECT_EQ(calls(), (std::vector<std::string>{"start lobby", "end lobby"}));
}

TEST_F(SleepersTest, AStopRequestReleasesHeldPlayersAndHoldsNoMore) {
  serve({{"lobby", 600}});
  const auto held = hold();
  auto released = wait(held);
  // The wait may not have begun on the loop's thread yet; the outcome has to be Released either
  // way.
  sleepers_->ReleaseHeld();
  EXPECT_EQ(released.get(), Outcome::Released);
  EXPECT_EQ(sleepers_->Hold(server(0), io_.get_executor()).admission, Sleepers::Admission::Full);
}

TEST_F(SleepersTest, HoldsAtMostSoManyPlayersPerServer) {
  serve({{"lobby", 600}});
  std::vector<std::shared_ptr<HeldPlayer>> held;
  for (std::size_t i = 0; i < Sleepers::kMaxHeldPerServer; ++i) held.push_back(hold());
  EXPECT_EQ(sleepers_->Hold(server(0), io_.get_executor()).admission, Sleepers::Admission::Full);
  held.pop_back();  // one leaves: room for one more
  EXPECT_EQ(sleepers_->Hold(server(0), io_.get_executor()).admission, Sleepers::Admission::Held);
}

TEST_F(SleepersTest, OnlyAServerWithADecodedCountOfNobodyAndNoRelayIsStoppedAndThenProbedOnceAMinute) {
  serve({{"idle", 1}, {"busy", 1}, {"opaque", 1}});
  const auto probed = [this](const char* name, std::string status) {
    tracker_.recordForTest(name, health::ProbeResult{std::move(status), 1ms, {}});
  };
  probed("idle", R"({"players":{"online":0,"max":20}})");
  probed("busy", R"({"players":{"online":0,"max":20}})");  // a relay of this process runs
  probed("opaque", "not a status");                        // says nothing of its players
  ASSERT_TRUE(eventually([&] { return sleepers_->State("idle") == ServerState::Asleep; }));
  EXPECT_EQ(calls(), (std::vector<std::string>{"stop idle", "end idle"}));
  EXPECT_EQ(sleepers_->State("busy"), ServerState::Up);
  EXPECT_EQ(sleepers_->State("opaque"), ServerState::Up);
  const auto now = std::chrono::steady_clock::now();
  // The time passed acts as that of the last probe: for a sleeping server, now means that none is
  // due yet, and a time one kAsleepProbeInterval back means that one is. The server "busy" is up,
  // so it is probed even with now.
  EXPECT_FALSE(sleepers_->ShouldProbe("idle", now));
  EXPECT_TRUE(sleepers_->ShouldProbe("idle", now - Sleepers::kAsleepProbeInterval));
  EXPECT_TRUE(sleepers_->ShouldProbe("busy", now));
  // Found up by a probe (started by hand): up again.
  probed("idle", R"({"players":{"online":1,"max":20}})");
  EXPECT_TRUE(eventually([&] { return sleepers_->State("idle") == ServerState::Up; }));
}

}  // namespace
}  // namespace corvane::wake
