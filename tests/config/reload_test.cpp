#include "config/manager.hpp"

#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "manager_fixture.hpp"
#include "net/shutdown.hpp"

namespace corvane::config {
namespace {

namespace fs = std::filesystem;
using Logs = std::vector<std::string>;

using testing::kLobby;
constexpr std::string_view kLobbyRespaced =
    "{\n  \"servers\": [\n    {\"name\": \"lobby\", \"domains\": [\"play.example.com\"], "
    "\"addresses\": [\"127.0.0.1:25565\"]}\n  ]\n}\n";
constexpr std::string_view kUnknownMember = R"({"bindx": ":1"})";

const std::string kSubscriberRan = "level=DEBUG msg=subscriber";
const std::string kReloadedOne = "level=INFO msg=\"config reloaded\" servers=1";
const std::string kReloadedNone = "level=INFO msg=\"config reloaded\" servers=0";
const std::string kRejected =
    R"(level=ERROR msg="config reload rejected, keeping previous config" err="json: unknown field \"bindx\"")";
const std::string kBindWarning = "level=WARN msg=\"bind address changes need a restart\"";

class Reload : public testing::ManagerFixture {
 protected:
  // A Manager on initial whose subscriber logs, so that the log shows when it ran.
  std::unique_ptr<Manager> openWatched(std::string_view initial) {
    std::unique_ptr<Manager> m = open(initial);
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

TEST_F(Reload, WatchEndsAtOnceOnShutdownWithoutPolling) {
  enum class Fired { BeforeTheStart, WhileWaiting };
  for (const Fired when : {Fired::BeforeTheStart, Fired::WhileWaiting}) {
    SCOPED_TRACE(when == Fired::BeforeTheStart ? "before the start" : "while waiting");
    const std::unique_ptr<Manager> m = open("{}");
    ASSERT_NE(m, nullptr);
    write(kLobby);  // a poll would log "config reloaded"
    net::ShutdownSignal shutdown;

    boost::asio::io_context context;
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
