#include "config/manager.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "manager_fixture.hpp"

namespace corvane::config {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOneServer =
    R"({"servers": [{"name": "lobby", "domains": ["play.example.com"], "addresses": ["127.0.0.1:25565"]}]})";

// Dereferences the parse result unchecked, so it is only for bytes that parse. Two calls with the
// same bytes give equal records behind different pointers.
ConfigPtr parsed(std::string_view bytes) { return std::make_shared<const Config>(*Parse(bytes)); }

using ManagerTest = testing::ManagerFixture;

TEST_F(ManagerTest, HoldsTheParsedFile) {
  const std::string path = write(kOneServer);
  Result<std::unique_ptr<Manager>> m = NewManager(path, log_);
  ASSERT_TRUE(m.ok()) << m.error().text();
  EXPECT_EQ((*m)->path(), path);
  const ConfigPtr cur = (*m)->Current();
  ASSERT_NE(cur, nullptr);
  EXPECT_EQ(*cur, *Parse(kOneServer));
}

TEST_F(ManagerTest, ReportsFailuresWithThePath) {
  // These files exist but fail for different reasons: no JSON at all, an unknown key, and a server
  // without a name.
  const std::string empty = write("", "empty.json");
  const std::string unknown = write(R"({"bindx": ":1"})", "unknown.json");
  const std::string invalid = write(R"({"servers": [{}]})", "invalid.json");
  const struct {
    std::string path;
    std::string want;
    std::string cause;  // the parse error kept below the text; empty for a read failure
  } cases[] = {
      {(dir_ / "missing.json").string(), "open " + (dir_ / "missing.json").string() + ": no such file or directory",
       ""},
      {empty, empty + ": unexpected end of JSON input", "unexpected end of JSON input"},
      {unknown, unknown + R"(: json: unknown field "bindx")", R"(json: unknown field "bindx")"},
      {invalid, invalid + ": server 1 has no name. Give every server a name",
       "server 1 has no name. Give every server a name"},
  };
  for (const auto& c : cases) {
    const Result<std::unique_ptr<Manager>> m = NewManager(c.path, log_);
    ASSERT_FALSE(m.ok()) << c.path;
    EXPECT_EQ(m.error().text(), c.want);
    // A parse failure puts the path before the parser's own text and keeps that text as the cause.
    // A failed open has no such inner error.
    if (c.cause.empty()) {
      EXPECT_EQ(m.error().cause(), nullptr) << c.path;
    } else {
      ASSERT_NE(m.error().cause(), nullptr) << c.path;
      EXPECT_EQ(m.error().cause()->text(), c.cause);
    }
  }
}

TEST_F(ManagerTest, ReportsADirectoryAsUnreadable) {
#ifdef _WIN32
  GTEST_SKIP() << "a directory does not open on Windows";
#else
  const Result<std::unique_ptr<Manager>> m = NewManager(dir_.string(), log_);
  ASSERT_FALSE(m.ok());
  // On POSIX systems a directory can be opened for reading and only the read fails, hence "read"
  // here where a missing file gives "open".
  EXPECT_EQ(m.error().text(), "read " + dir_.string() + ": is a directory");
#endif
}

TEST_F(ManagerTest, CallsSubscribersInOrderOnceTheRecordIsCurrent) {
  const std::unique_ptr<Manager> created = open("{}");
  ASSERT_NE(created, nullptr);
  Manager& m = *created;

  std::vector<std::string> calls;
  auto subscriber = [&](std::string name) {
    return [&, name](const ConfigPtr& cfg) {
      // Each subscriber sees the new record already in force.
      EXPECT_EQ(m.Current(), cfg);
      calls.push_back(name + " " + (cfg->Servers.empty() ? "none" : cfg->Servers[0].Name));
    };
  };
  bool lateAdded = false;
  m.OnChange(subscriber("first"));
  m.OnChange([&](const ConfigPtr& cfg) {
    subscriber("second")(cfg);
    // Registered during a change: called from the next change on, and no deadlock.
    if (!lateAdded) m.OnChange(subscriber("late"));
    lateAdded = true;
  });
  EXPECT_TRUE(calls.empty()) << "registering does not call for the record in force";

  const ConfigPtr next = parsed(kOneServer);
  m.applyForTest(std::string(kOneServer), next);
  EXPECT_EQ(m.Current(), next);
  EXPECT_EQ(calls, (std::vector<std::string>{"first lobby", "second lobby"}));

  calls.clear();
  m.applyForTest("{}", parsed("{}"));
  EXPECT_EQ(calls, (std::vector<std::string>{"first none", "second none", "late none"}));
}

}  // namespace
}  // namespace corvane::config
