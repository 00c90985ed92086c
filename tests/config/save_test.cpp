#include "config/manager.hpp"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "json/write.hpp"
#include "manager_fixture.hpp"
#include "starter_forms.hpp"
#include "sys/file.hpp"

namespace corvane::config {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

using testing::kLobby;

class Save : public testing::ManagerFixture {
 protected:
  // A Manager on kLobby that counts its subscriber's calls in calls_.
  std::unique_ptr<Manager> openCounted() {
    std::unique_ptr<Manager> m = open(kLobby);
    if (m) m->OnChange([this](const ConfigPtr&) { ++calls_; });
    return m;
  }

  int calls_ = 0;
};

TEST_F(Save, WritesTheIndentedFormAtomicallyAndPutsItsRecordInForce) {
  const std::unique_ptr<Manager> m = openCounted();
  ASSERT_NE(m, nullptr);
  Config starter;  // as the starter file reads before the defaults are filled in
  starter.AdminBind = ":8080";

  const Status saved = m->saveForTest(starter);
  ASSERT_TRUE(saved.ok()) << saved.error().text();

  const std::string want(testing::kStarterSaved);
  ASSERT_EQ(want.size(), 218u);
  EXPECT_EQ(*sys::ReadFile(path_), want);
  EXPECT_EQ(entries(), Names{"corvane.json"}) << "the temporary file is gone";
#ifndef _WIN32
  EXPECT_EQ(fs::status(path_).permissions(), fs::perms::owner_read | fs::perms::owner_write);
#endif
  // In force is the record the written form parses to, defaults and all.
  EXPECT_EQ(*m->Current(), *Parse(want));
  EXPECT_EQ(calls_, 1);

  m->reloadIfChangedForTest();
  EXPECT_EQ(takeLogs(), Names{}) << "neither the save nor the next poll logs";
  EXPECT_EQ(calls_, 1);
}

TEST_F(Save, ThroughASymbolicLinkReplacesTheTargetAndKeepsTheLink) {
#ifdef _WIN32
  GTEST_SKIP() << "creating symbolic links needs a privilege on Windows";
#else
  // The configuration lives in another folder; the file the Manager is given is a link
  // to it, directly or through a second, relative link.
  const fs::path other = dir_ / "other";
  const fs::path target = other / "real.json";
  const struct {
    const char* chain;
    std::vector<std::pair<fs::path, fs::path> > links;  // link, what it points to
  } cases[] = {
      {"one absolute link", {{dir_ / "corvane.json", target}}},
      {"a relative link to a relative link",
       {{dir_ / "corvane.json", "other/hop.json"}, {other / "hop.json", "real.json"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.chain);
    fs::remove_all(dir_);
    fs::create_directories(other);
    write(kLobby, "other/real.json");
    for (const auto& [link, to] : c.links) fs::create_symlink(to, link);

    Result<std::unique_ptr<Manager> > m = NewManager(path_, log_);
    ASSERT_TRUE(m.ok()) << m.error().text();
    const Status saved = (*m)->saveForTest(*Parse("{}"));
    ASSERT_TRUE(saved.ok()) << saved.error().text();

    for (const auto& [link, to] : c.links) {
      ASSERT_TRUE(fs::is_symlink(fs::symlink_status(link))) << link << " is still a link";
      EXPECT_EQ(fs::read_symlink(link), to);
    }
    EXPECT_EQ(*sys::ReadFile(target.string()), json::WriteIndented(ToJSON(*(*m)->Current())) + "\n");
    EXPECT_EQ(*(*m)->Current(), *Parse("{}"));
    EXPECT_EQ(entries(), (Names{"corvane.json", "other"}));
    Names besideTarget;
    for (const auto& entry : fs::directory_iterator(other)) besideTarget.push_back(entry.path().filename().string());
    std::sort(besideTarget.begin(), besideTarget.end());
    EXPECT_EQ(besideTarget, c.links.size() == 1 ? Names{"real.json"} : (Names{"hop.json", "real.json"}))
        << "the temporary file went beside the target and is gone";
  }
#endif
}

// The temporary file's name with its random digits replaced by N.
std::string withTempNamed(const std::string& text) {
  return std::regex_replace(text, std::regex(R"(\.corvane-[0-9]+\.json)"), ".corvane-N.json");
}

TEST_F(Save, FailureLeavesTheFileTheRecordAndTheDirectoryAsTheyWere) {
  Config unnamed = *Parse(kLobby);
  unnamed.Servers[0].Name.clear();
  const std::string tmp = (dir_ / ".corvane-N.json").string();
  const struct {
    const char* failure;
    std::function<void()> arrange;
    Config cfg;
    std::string want;
  } cases[] = {
      {"an invalid record", [] {}, unnamed, "server 1 has no name. Give every server a name"},
      {"a directory that is gone", [&] { fs::remove_all(dir_); }, *Parse("{}"),
       "open " + tmp + ": no such file or directory"},
#ifndef _WIN32
      {"a directory where the file was",
       [&] {
         fs::remove(path_);
         fs::create_directory(path_);
       },
       *Parse("{}"), "rename " + tmp + " " + path_ + ": is a directory"},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.failure);
    fs::create_directories(dir_);
    fs::remove_all(path_);
    calls_ = 0;
    const std::unique_ptr<Manager> m = openCounted();
    ASSERT_NE(m, nullptr);
    const ConfigPtr before = m->Current();
    c.arrange();
    const Names was = fs::exists(dir_) ? entries() : Names{};
    const bool wasFile = fs::is_regular_file(path_);

    const Status saved = m->saveForTest(c.cfg);
    ASSERT_FALSE(saved.ok());
    EXPECT_EQ(withTempNamed(saved.error().text()), c.want);

    EXPECT_EQ(fs::exists(dir_) ? entries() : Names{}, was) << "no temporary file is left";
    if (wasFile) {
      EXPECT_EQ(*sys::ReadFile(path_), kLobby);
    }
    EXPECT_EQ(m->Current(), before);
    EXPECT_EQ(calls_, 0);
  }
}

}  // namespace
}  // namespace corvane::config
