/*
 * Exercises the health tracker in two ways: most tests hand it finished probe results, and the
 * later ones run whole probe cycles against loopback backends, a refusing port or a fake probe.
 * What the tracker made of them is read back through Snapshot, Cached and the captured log lines.
 * The fixture owns the two clocks the tracker reads, so ages change when a test moves them and not
 * by waiting. The cycle tests drive an io_context themselves and look at the tracker once the
 * cycle has completed.
 */
#include "health/tracker.hpp"

#include <algorithm>
#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "logging/log.hpp"
#include "net/shutdown.hpp"
#include "protocol/protocol.hpp"
#include "support/log_lines.hpp"
#include "support/refusing_port.hpp"
#include "test_backend.hpp"

namespace {

using namespace std::chrono_literals;
using corvane::Error;
using corvane::config::Config;
using corvane::config::Server;
using corvane::health::Clock;
using corvane::health::ProbeResult;
using corvane::health::State;
using corvane::health::Tracker;
using corvane::health::testing::AnswerStatus;
using corvane::health::testing::RunUntilDone;
using corvane::health::testing::TestBackend;
using corvane::net::ShutdownSignal;
using corvane::testing::RefusingPort;
using std::chrono::steady_clock;
using std::chrono::system_clock;
using ::testing::ElementsAre;

using corvane::health::testing::kStatus;

// The error stays empty, which makes the tracker record the server as up, even when the status
// text is empty too.
ProbeResult up(std::string status = kStatus, steady_clock::duration latency = 12ms) {
  return ProbeResult{std::move(status), latency, {}};
}
ProbeResult down(std::string error) { return ProbeResult{{}, {}, Error(std::move(error))}; }

// The probes here go by address, so servers can share one domain without affecting a test.
Server serverAt(std::string name, std::string address) {
  Server server;
  server.Name = std::move(name);
  server.Domains = {"play.example"};
  server.Addresses = {std::move(address)};
  return server;
}

std::vector<std::string> namesOf(const std::vector<State>& states) {
  std::vector<std::string> names;
  for (const auto& s : states) names.push_back(s.Name);
  return names;
}

// A tracker whose clocks the test moves and whose log lines it keeps (without the time
// and the line feed).
class HealthTracker : public ::testing::Test {
 protected:
  // Goes straight into the tracker's records, with no network and no event loop.
  void record(std::string_view name, ProbeResult result) { tracker_.recordForTest(name, std::move(result)); }

  // The status text inside the response that Cached gives, after checking that the
  // response is exactly that text framed; nothing when Cached gives none.
  std::optional<std::string> cachedText(std::string_view name, steady_clock::duration maxAge) {
    // Cached gives a shared pointer to the framed bytes, null when it has nothing fresh to serve.
    // The frame is compared with one built anew from the record's text, so a frame left over from
    // an older record would fail here.
    const auto response = tracker_.Cached(name, maxAge);
    if (!response) return std::nullopt;
    const State& state = stateOf(name);
    EXPECT_EQ(*response, corvane::protocol::StatusResponse(state.status));
    return state.status;
  }

  // Returns a copy, as the snapshot it searches is a temporary that ends with the loop. A missing
  // name marks the test failed but does not stop it, so the caller goes on with an empty State.
  State stateOf(std::string_view name) {
    for (State& state : tracker_.Snapshot()) {
      if (state.Name == name) return state;
    }
    ADD_FAILURE() << "no record of " << name;
    return {};
  }

  // Each record so far, without its time and line feed.
  std::vector<std::string> lines() { return logged_.all(); }

  // Declaration order matters from here down: the tracker is built last, from the logger and
  // clocks above it, and is destroyed first.
  corvane::testing::LogLines logged_{corvane::logging::Level::Info};
  corvane::logging::Logger& log_ = logged_.logger;
  steady_clock::time_point mono_ = steady_clock::time_point(1000h);
  system_clock::time_point wall_ = system_clock::time_point(1714979289s);
  // The clock functions read the members through this at each call, so adding to mono_ in a test
  // takes effect at the tracker's next look at the time.
  Tracker tracker_{log_, Clock{.wall = [this] { return wall_; }, .mono = [this] { return mono_; }}};
};

TEST_F(HealthTracker, FirstRecordOfEachServerLogsOneLineUpOrDown) {
  // The 999 microseconds show that the logged latency is cut to whole milliseconds: 12.999 ms is
  // written as 12, not 13.
  record("a", up(kStatus, 12ms + 999us));
  record("b", down("dial tcp 10.0.0.5:25565: connection refused"));

  EXPECT_THAT(
      lines(),
      ElementsAre(R"(level=INFO msg="backend up" server=a latency_ms=12)",
                  R"(level=WARN msg="backend down" server=b err="dial tcp 10.0.0.5:25565: connection refused")"));
}

TEST_F(HealthTracker, StayingDownLogsOnceWhileTheErrorFollowsEachProbe) {
  record("a", down("first"));
  record("a", down("second"));
  record("a", down("third"));

  // Only the first failure changes the state, so it alone is logged; the snapshot below must still
  // carry the error of the third.
  EXPECT_THAT(lines(), ElementsAre(R"(level=WARN msg="backend down" server=a err=first)"));
  EXPECT_EQ(tracker_.Snapshot().at(0).Error, "third");
}

// Five records give three lines. The 6 ms record and "still gone" repeat the state before them, so
// neither value may appear in the log.
TEST_F(HealthTracker, LogsOnlyChangesBetweenUpAndDown) {
  record("a", up(kStatus, 5ms));
  record("a", up(kStatus, 6ms));
  record("a", down("gone"));
  record("a", down("still gone"));
  record("a", up(kStatus, 7ms));

  EXPECT_THAT(lines(), ElementsAre(R"(level=INFO msg="backend up" server=a latency_ms=5)",
                                   R"(level=WARN msg="backend down" server=a err=gone)",
                                   R"(level=INFO msg="backend up" server=a latency_ms=7)"));
}

TEST_F(HealthTracker, RecordKeepsStatusFactsOnlyWhenTheTextDecodes) {
  record("decodes", up(kStatus, 12ms));
  // The fractional player count makes the whole text fail to decode, so the version and the
  // maximum are lost with it, although both are well formed by themselves.
  record("fraction", up(R"({"version":{"name":"1.21"},"players":{"online":1.5,"max":20}})"));
  record("down", down("i/o timeout"));

  const auto states = tracker_.Snapshot();
  ASSERT_EQ(states.size(), 3u);
  // Snapshot sorts by name, so the order is decodes, down, fraction, and index 1 is the server
  // recorded last.
  const State& decodes = states[0];
  EXPECT_TRUE(decodes.Up);
  EXPECT_EQ(decodes.LatencyMS, 12);
  EXPECT_EQ(decodes.Version, "1.21");
  EXPECT_EQ(decodes.Online, 3);
  EXPECT_EQ(decodes.Max, 20);
  EXPECT_EQ(decodes.Error, "");
  // A record is stamped from both clocks. Neither has moved since, so the stamps equal the
  // fixture's values exactly.
  EXPECT_EQ(decodes.LastCheckWall, wall_);
  EXPECT_EQ(decodes.LastCheckMono, mono_);

  const State& gone = states[1];
  EXPECT_FALSE(gone.Up);
  EXPECT_EQ(gone.Error, "i/o timeout");
  EXPECT_EQ(gone.status, "");
  EXPECT_EQ(gone.statusResponse, nullptr);

  // Up, but none of the facts; the text is still served as it came.
  const State& fraction = states[2];
  EXPECT_TRUE(fraction.Up);
  EXPECT_EQ(fraction.Version, "");
  EXPECT_EQ(fraction.Online, 0);
  EXPECT_EQ(fraction.Max, 0);
  EXPECT_EQ(cachedText("fraction", 1s), fraction.status);
}

TEST_F(HealthTracker, CachedIsFreshUpToExactlyTheMaximumAge) {
  record("a", up());
  // The age is now exactly 30 s, which still counts as fresh; the nanosecond added below takes it
  // past the limit.
  mono_ += 30s;
  EXPECT_EQ(cachedText("a", 30s), kStatus);
  mono_ += 1ns;
  EXPECT_EQ(tracker_.Cached("a", 30s), nullptr);
}

TEST_F(HealthTracker, CachedSharesTheResponseOfTheRecordInsteadOfCopyingIt) {
  record("a", up(R"({"first":1})"));
  const auto first = tracker_.Cached("a", 1h);
  ASSERT_NE(first, nullptr);
  // Every caller and the record itself hold the one frame built with the record.
  EXPECT_EQ(tracker_.Cached("a", 1h), first);
  // These comparisons are between pointers, so a copy with equal bytes would fail them.
  EXPECT_EQ(stateOf("a").statusResponse, first);

  // A newer record brings its own frame; the one given out before stays as it was.
  record("a", up(R"({"second":2})"));
  const auto second = tracker_.Cached("a", 1h);
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  // Here the bytes are compared: the pointer held by the test keeps the old frame alive and
  // unchanged after the record was replaced.
  EXPECT_EQ(*first, corvane::protocol::StatusResponse(R"({"first":1})"));
  EXPECT_EQ(*second, corvane::protocol::StatusResponse(R"({"second":2})"));
}

TEST_F(HealthTracker, CachedGivesNothingWithoutAnUpRecordHoldingText) {
  record("down", down("dial tcp 10.0.0.5:25565: i/o timeout"));
  record("empty", up(""));
  record("was-up", up());
  record("was-up", down("gone"));

  // In turn: never recorded, down from the start, up without text, and up but then down, where the
  // failure must take the earlier text away. The clock stands still, so age cannot be the reason
  // for a null.
  for (const char* name : {"missing", "down", "empty", "was-up"}) {
    EXPECT_EQ(tracker_.Cached(name, 1h), nullptr) << name;
  }
}

TEST_F(HealthTracker, SnapshotIsSortedByName) {
  record("b", up());
  record("a", down("x"));
  record("c", up());
  EXPECT_THAT(namesOf(tracker_.Snapshot()), ElementsAre("a", "b", "c"));
}

TEST_F(HealthTracker, ProbeCycleRecordsEveryServerAndDropsTheUnlisted) {
  boost::asio::io_context io;
  ShutdownSignal shutdown;
  TestBackend answering(io, AnswerStatus(kStatus));
  // All three start up, so that b turning down proves its record was replaced, and a and c missing
  // proves they were dropped.
  record("a", up());
  record("b", up());
  record("c", up());

  Config cfg;
  cfg.ConnectTimeoutSecs = 30;
  const RefusingPort refusing(io);
  cfg.Servers = {serverAt("b", refusing.address()), serverAt("d", answering.address())};
  // Of the listed servers, b refuses and d, new to the tracker, answers; a and c are not in the
  // configuration.
  RunUntilDone(io, tracker_.probeAllForTest(shutdown, cfg));

  const auto states = tracker_.Snapshot();
  EXPECT_THAT(namesOf(states), ElementsAre("b", "d"));
  EXPECT_FALSE(states[0].Up);
  EXPECT_TRUE(states[1].Up);
  EXPECT_EQ(tracker_.Cached("a", 1h), nullptr);
  EXPECT_EQ(cachedText("d", 1h), kStatus);
}

TEST_F(HealthTracker, ProbeCycleProbesAllServersAtOnce) {
  boost::asio::io_context io;
  ShutdownSignal shutdown;
  // The first backend answers only once the second has been reached, so probing one
  // server after the other would run into the first one's timeout.
  bool reached = false;
  // Set to a time that never comes, the timer serves as a signal: its wait ends when it is
  // cancelled.
  boost::asio::steady_timer secondReached(io, steady_clock::time_point::max());
  const auto answer = AnswerStatus(kStatus);
  TestBackend first(io, [&](auto& socket) -> boost::asio::awaitable<void> {
    // The flag is needed beside the timer. If the second backend is reached first, its cancel
    // finds no wait to end, and a wait begun afterwards would last until the probe gives up. The
    // tuple form turns the cancellation into a value instead of an exception.
    if (!reached) co_await secondReached.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    co_await answer(socket);
  });
  TestBackend second(io, AnswerStatus(kStatus, [&](const auto&) {
                       reached = true;
                       secondReached.cancel();
                     }));

  Config cfg;
  cfg.ConnectTimeoutSecs = 30;
  cfg.Servers = {serverAt("first", first.address()), serverAt("second", second.address())};
  RunUntilDone(io, tracker_.probeAllForTest(shutdown, cfg));

  const auto states = tracker_.Snapshot();
  ASSERT_EQ(states.size(), 2u);
  EXPECT_TRUE(states[0].Up) << states[0].Error;
  EXPECT_TRUE(states[1].Up) << states[1].Error;
}

TEST(ProbeCycle, KeepsAtMostTheBoundInFlightAndProbesEveryServerInListOrder) {
  // A fake probe that stays in progress over several turns of the event loop, so that
  // without a bound every server of the cycle would be in flight at once.
  std::size_t inFlight = 0;
  std::size_t most = 0;
  std::vector<std::string> started;
  auto probe = [&](ShutdownSignal&, const Server& server,
                   steady_clock::duration) -> boost::asio::awaitable<ProbeResult> {
    started.push_back(server.Name);
    // Counts this probe before taking the maximum, so most is the peak with the newest probe
    // included.
    most = std::max(most, ++inFlight);
    auto executor = co_await boost::asio::this_coro::executor;
    // Each post gives the loop back to other coroutines, so further probes can start while this
    // one is still counted.
    for (int turn = 0; turn < 3; ++turn) co_await boost::asio::post(executor, boost::asio::use_awaitable);
    --inFlight;
    co_return down("refused");
  };
  // At level Error the warnings for all these down servers are not written.
  corvane::logging::Logger log(corvane::logging::Level::Error, [](std::string_view) {});
  Tracker tracker(log, Clock{}, probe);

  // Several times the bound plus a remainder, so slots must be reused and the last round is not a
  // full one. With a bound of 10 this would be 47 servers.
  constexpr std::size_t kServers = 3 * Tracker::kMaxProbesInFlight + 17;
  Config cfg;
  std::vector<std::string> names;
  for (std::size_t i = 0; i < kServers; ++i) {
    names.push_back(fmt::format("s{}", i));
    // The address is a filler, since the fake probe never connects.
    cfg.Servers.push_back(serverAt(names.back(), "127.0.0.1:1"));
  }
  boost::asio::io_context io;
  ShutdownSignal shutdown;
  RunUntilDone(io, tracker.probeAllForTest(shutdown, cfg));

  // Equality checks both sides: the bound is not exceeded, and it is actually reached.
  EXPECT_EQ(most, Tracker::kMaxProbesInFlight);
  EXPECT_EQ(inFlight, 0u);
  EXPECT_EQ(started, names);
  EXPECT_EQ(tracker.Snapshot().size(), kServers);
}

TEST_F(HealthTracker, RunReturnsAtOnceWhenShutdownFiresDuringTheWait) {
  boost::asio::io_context io;
  ShutdownSignal shutdown;
  const RefusingPort refusing(io);
  const std::string path = ::testing::TempDir() + "health_run_config.json";
  {
    // The inner block closes the file, so its text is on disk before the manager reads it.
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << R"({"probe_interval_secs":3600,"servers":[{"name":"a","domains":["a.example"],"addresses":[")"
         << refusing.address() << R"("]}]})";
  }
  auto manager = corvane::config::NewManager(path, log_);
  ASSERT_TRUE(manager.ok()) << manager.error().text();

  bool returned = false;
  boost::asio::co_spawn(io, tracker_.Run(shutdown, **manager), [&](std::exception_ptr) { returned = true; });
  // The first cycle starts at once; run until it has recorded, then until Run waits.
  while (tracker_.Snapshot().empty()) io.run_one();
  // Runs whatever is ready without blocking, which leaves Run in its wait of 3600 s.
  io.poll();
  ASSERT_FALSE(returned);

  shutdown.fire();
  // Bounds only a broken Run, which would otherwise wait out the hour.
  io.run_for(1min);

  EXPECT_TRUE(returned);
  // One cycle, so one line.
  EXPECT_THAT(lines(), ElementsAre(::testing::StartsWith(R"(level=WARN msg="backend down" server=a err=)")));
}

}  // namespace
