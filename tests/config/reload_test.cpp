#include "config/manager.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <exception>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "logging/log.hpp"
#include "manager_fixture.hpp"
#include "net/shutdown.hpp"

namespace corvane::config {
namespace {

namespace fs = std::filesystem;
using Logs = std::vector<std::string>;

using testing::kLobby;
// Only the spacing is new here, yet the poll must reload: a change is judged by the bytes of the
// file, not by the parsed record.
constexpr std::string_view kLobbyRespaced =
    "{\n  \"servers\": [\n    {\"name\": \"lobby\", \"domains\": [\"play.example.com\"], "
    "\"addresses\": [\"127.0.0.1:25565\"]}\n  ]\n}\n";
constexpr std::string_view kUnknownMember = R"({"bindx": ":1"})";

const std::string kSubscriberRan = "level=DEBUG msg=subscriber";
const std::string kReloadedOne = "level=INFO msg=\"config reloaded\" servers=1";
const std::string kReloadedNone = "level=INFO msg=\"config reloaded\" servers=0";
// In this raw string the backslashes are part of the log line: the err value is itself quoted, so
// the quotes inside it are escaped.
const std::string kRejected =
    R"(level=ERROR msg="config reload rejected, keeping previous config" err="json: unknown field \"bindx\"")";
const std::string kBindWarning = "level=WARN msg=\"bind address changes need a restart\"";

class Reload : public testing::ManagerFixture {
 protected:
  // A Manager on initial whose subscriber logs, so that the log shows when it ran.
  std::unique_ptr<Manager> openWatched(std::string_view initial) {
    std::unique_ptr<Manager> m = open(initial);
    // Capturing this is fine for a Manager held by a test body, which is destroyed before the
    // fixture that owns the log.
    if (m) m->OnChange([this](const ConfigPtr&) { log_.debug("subscriber"); });
    return m;
  }
};

TEST_F(Reload, ActsOnceOnEachNewContentOfTheFile) {
  const std::unique_ptr<Manager> m = openWatched(kLobby);
  ASSERT_NE(m, nullptr);
  const struct {
    const char* edit;
    std::optional<std::string_view> file;  // nullopt: the file is deleted
    Logs logs;
    std::string_view inForce;  // the content whose record is in force after the poll
  } steps[] = {
      {"the same bytes written again", kLobby, {}, kLobby},
      {"white space changed only", kLobbyRespaced, {kSubscriberRan, kReloadedOne}, kLobbyRespaced},
      {"an invalid edit", kUnknownMember, {kRejected}, kLobbyRespaced},
      {"the invalid edit at the next poll", kUnknownMember, {}, kLobbyRespaced},
      // The rejected bytes are the last taken into account, so the old content is new.
      {"the previous valid content restored", kLobbyRespaced, {kSubscriberRan, kReloadedOne}, kLobbyRespaced},
      {"the file deleted", std::nullopt, {}, kLobbyRespaced},
      {"the file re-created as it was", kLobbyRespaced, {}, kLobbyRespaced},
      {"the file re-created with other content", "{}", {kSubscriberRan, kReloadedNone}, "{}"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.edit);
    if (step.file) {
      write(*step.file);
    } else {
      fs::remove(path_);
    }
    const ConfigPtr before = m->Current();
    m->reloadIfChangedForTest();
    EXPECT_EQ(takeLogs(), step.logs);
    EXPECT_EQ(*m->Current(), *Parse(step.inForce));
    if (step.logs.empty() || step.logs == Logs{kRejected}) {
      EXPECT_EQ(m->Current(), before) << "the record in force was replaced";
    }
  }
}

TEST_F(Reload, WarnsOnceWhenABindAddressChangesAndTakesTheNewValues) {
  const std::unique_ptr<Manager> m = openWatched(R"({"bind": ":1", "admin_bind": ":2"})");
  ASSERT_NE(m, nullptr);
  const struct {
    const char* edit;
    std::string_view file;
    Logs logs;
  } steps[] = {
      {"both changed", R"({"bind": ":3", "admin_bind": ":4"})", {kBindWarning, kSubscriberRan, kReloadedNone}},
      {"both kept, another setting changed",
       R"({"bind": ":3", "admin_bind": ":4", "probe_interval_secs": 1})",
       {kSubscriberRan, kReloadedNone}},
      {"admin_bind cleared", R"({"bind": ":3"})", {kBindWarning, kSubscriberRan, kReloadedNone}},
      {"bind left to its default", "{}", {kBindWarning, kSubscriberRan, kReloadedNone}},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.edit);
    write(step.file);
    m->reloadIfChangedForTest();
    EXPECT_EQ(takeLogs(), step.logs);
    EXPECT_EQ(*m->Current(), *Parse(step.file));
  }
}

// The reload record's clock: each reading a second after the last, so that every stamp
// is told apart from the one before.
std::atomic<std::int64_t> fakeMillis{0};
std::int64_t tickingClock() { return fakeMillis += 1000; }

TEST_F(Reload, TheReloadRecordFollowsEveryAttemptThatTakesAContent) {
  const std::int64_t before = logging::NowMillis();
  const std::unique_ptr<Manager> m = open(kLobby);
  ASSERT_NE(m, nullptr);
  const Manager::ReloadRecord atStart = m->LastReload();
  EXPECT_TRUE(atStart.succeeded) << "the load at start is the first reload";
  EXPECT_GE(atStart.unixMillis, before);
  EXPECT_LE(atStart.unixMillis, logging::NowMillis());
  fakeMillis = logging::NowMillis();
  m->setClockForTest(tickingClock);

  enum class Act { Poll, Request, Save, BadSave };
  enum class Record { Kept, Succeeded, Failed };
  const struct {
    const char* step;
    Act act;
    std::optional<std::string_view> file;  // written before the act; nullopt deletes it
    Record want;
  } steps[] = {
      {"a good reload", Act::Poll, kLobbyRespaced, Record::Succeeded},
      {"the same bytes again", Act::Poll, kLobbyRespaced, Record::Kept},
      {"a requested reload of the same bytes", Act::Request, kLobbyRespaced, Record::Kept},
      {"a rejected content", Act::Poll, kUnknownMember, Record::Failed},
      {"a good save", Act::Save, std::nullopt, Record::Succeeded},
      {"a rejected content after the save", Act::Poll, kUnknownMember, Record::Failed},
      {"the rejected bytes at the next poll", Act::Poll, kUnknownMember, Record::Kept},
      {"a requested reload of the rejected bytes", Act::Request, kUnknownMember, Record::Kept},
      {"a save the validation refuses", Act::BadSave, kUnknownMember, Record::Kept},
      {"the file deleted, polled", Act::Poll, std::nullopt, Record::Kept},
      {"the file deleted, a reload requested", Act::Request, std::nullopt, Record::Failed},
      {"the file corrected", Act::Poll, kLobby, Record::Succeeded},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.step);
    if (step.file) {
      write(*step.file);
    } else if (step.act != Act::Save) {
      fs::remove(path_);
    }
    const Manager::ReloadRecord was = m->LastReload();
    switch (step.act) {
      case Act::Poll:
        m->reloadIfChangedForTest();
        break;
      case Act::Request: {
        std::promise<void> done;
        m->RequestReload([&](const Manager::ReloadOutcome&) { done.set_value(); });
        ASSERT_EQ(done.get_future().wait_for(std::chrono::seconds(30)), std::future_status::ready);
        break;
      }
      case Act::Save:
        ASSERT_TRUE(m->saveForTest(*Parse("{}")).ok());
        break;
      case Act::BadSave: {
        Config bad = *Parse("{}");
        bad.Servers.emplace_back();  // a server without a name
        ASSERT_FALSE(m->saveForTest(bad).ok());
        break;
      }
    }
    (void)takeLogs();
    const Manager::ReloadRecord now = m->LastReload();
    switch (step.want) {
      case Record::Kept:
        EXPECT_EQ(now, was);
        break;
      case Record::Succeeded:
      case Record::Failed:
        EXPECT_EQ(now, (Manager::ReloadRecord{step.want == Record::Succeeded, fakeMillis.load()}));
        EXPECT_GT(now.unixMillis, was.unixMillis);
        break;
    }
  }
}

TEST_F(Reload, WatchEndsAtOnceOnShutdownWithoutPolling) {
  enum class Fired { BeforeTheStart, WhileWaiting };
  for (const Fired when : {Fired::BeforeTheStart, Fired::WhileWaiting}) {
    SCOPED_TRACE(when == Fired::BeforeTheStart ? "before the start" : "while waiting");
    const std::unique_ptr<Manager> m = open("{}");
    ASSERT_NE(m, nullptr);
    write(kLobby);  // a poll would log "config reloaded"
    // Declared before the context, so that a watcher still suspended when the test gives up is
    // destroyed while the signal and the Manager are alive.
    net::ShutdownSignal shutdown;

    boost::asio::io_context context;
    // Empty until the watcher ends. A null exception_ptr inside then means that it ended without
    // throwing, so the two states are checked separately below.
    std::optional<std::exception_ptr> ended;
    if (when == Fired::BeforeTheStart) shutdown.fire();
    boost::asio::co_spawn(context, m->Watch(shutdown), [&](std::exception_ptr failure) { ended = failure; });
    // Queued behind the watcher's start, so it runs once the watcher waits for its tick.
    if (when == Fired::WhileWaiting) boost::asio::post(context, [&] { shutdown.fire(); });
    // Runs what is ready and never waits for a timer: a watcher still waiting for its
    // tick has not ended.
    context.poll();

    ASSERT_TRUE(ended.has_value()) << "still waiting for a tick";
    EXPECT_EQ(*ended, nullptr);
    EXPECT_EQ(takeLogs(), Logs{});
  }
}

}  // namespace
}  // namespace corvane::config
