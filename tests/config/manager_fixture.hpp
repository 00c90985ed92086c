// A configuration file in a fresh directory, a Manager on it, and the log lines the
// Manager writes, for the Manager's tests.
#pragma once

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "config/manager.hpp"
#include "logging/log.hpp"
#include "support/log_lines.hpp"

namespace corvane::testing {

// A valid configuration with one server.
inline constexpr std::string_view kLobby =
    R"({"servers": [{"name": "lobby", "domains": ["play.example.com"], "addresses": ["127.0.0.1:25565"]}]})";

class ManagerFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() / ("corvane-config-" + std::to_string(std::random_device{}()));
    std::filesystem::create_directories(dir_);
    path_ = (dir_ / "corvane.json").string();
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }

  // Writes bytes to the file `name` in the directory (the configuration file by default)
  // and gives its path.
  std::string write(std::string_view bytes, const std::string& name = "corvane.json") {
    const std::filesystem::path p = dir_ / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p.string();
  }

  // A Manager on the configuration file holding bytes; fails the test when it cannot load.
  std::unique_ptr<config::Manager> open(std::string_view bytes) {
    Result<std::unique_ptr<config::Manager>> m = config::NewManager(write(bytes), log_);
    EXPECT_TRUE(m.ok()) << m.error().text();
    return m.ok() ? std::move(m).value() : nullptr;
  }

  // The log lines written since the last call, each without its time field and line
  // feed: level=INFO msg="config reloaded" servers=1
  std::vector<std::string> takeLogs() { return logged_.take(); }

  // The names of the directory's entries, to see what a save left behind.
  std::vector<std::string> entries() const {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir_))
      names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }

  std::filesystem::path dir_;
  std::string path_;
  LogLines logged_;
  logging::Logger& log_ = logged_.logger;
};

}  // namespace corvane::testing
