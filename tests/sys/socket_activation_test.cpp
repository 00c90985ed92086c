/*
 * Checks how the variables of systemd socket activation are turned into descriptors for the
 * players' and the admin socket. Each row of a table goes through ParseActivation with a fixed
 * pid, and either the three results or the error's text is compared. The variables come in as
 * plain values, so the real environment plays no part.
 */
#include "sys/socket_activation.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace {

using corvane::sys::ActivationVariables;
using corvane::sys::ParseActivation;
using corvane::sys::PassedSockets;

constexpr long kOwnPid = 4242;

// When error is set the row expects a failure, and the three expected results are not looked at.
// It stands last with a default so that rows that succeed can leave it out.
struct Case {
  const char* name;
  ActivationVariables vars;
  std::optional<int> players;
  std::optional<int> admin;
  std::vector<std::pair<int, std::string>> unused;
  const char* error = nullptr;  // the failure's text, when it fails
};

// Passed descriptors count up from 3 in the order of the names: "players:metrics:players" stands
// for 3, 4 and 5, where the first players takes the role and the other two come back as unused
// with their names.
const Case kCases[] = {
    {"nothing set", {}, std::nullopt, std::nullopt, {}},
    {"both named", {"4242", "2", "players:admin"}, 3, 4, {}},
    {"names in the other order", {"4242", "2", "admin:players"}, 4, 3, {}},
    {"one without names is the players' socket", {"4242", "1", std::nullopt}, 3, std::nullopt, {}},
    {"one named unknown is the players' socket", {"4242", "1", "unknown"}, 3, std::nullopt, {}},
    {"the admin socket alone", {"4242", "1", "admin"}, std::nullopt, 3, {}},
    {"two without names are not guessed", {"4242", "2", std::nullopt}, std::nullopt, std::nullopt, {{3, ""}, {4, ""}}},
    {"another name and a second players' socket are unused",
     {"4242", "3", "players:metrics:players"},
     3,
     std::nullopt,
     {{4, "metrics"}, {5, "players"}}},
    {"another process's variables are ignored", {"4241", "2", "players:admin"}, std::nullopt, std::nullopt, {}},
    {"no LISTEN_PID: not meant for this process", {std::nullopt, "1", "players"}, std::nullopt, std::nullopt, {}},
    {"no LISTEN_FDS: nothing passed", {"4242", std::nullopt, "players"}, std::nullopt, std::nullopt, {}},
    {"zero descriptors", {"4242", "0", std::nullopt}, std::nullopt, std::nullopt, {}},
    {"a pid that is no number",
     {"42x", "1", std::nullopt},
     std::nullopt,
     std::nullopt,
     {},
     "LISTEN_PID is not a process id: 42x"},
    {"a count that is no number",
     {"4242", "-1", std::nullopt},
     std::nullopt,
     std::nullopt,
     {},
     "LISTEN_FDS is not a descriptor count: -1"},
    {"an empty count",
     {"4242", "", std::nullopt},
     std::nullopt,
     std::nullopt,
     {},
     "LISTEN_FDS is not a descriptor count: "},
    {"names for another count",
     {"4242", "2", "players"},
     std::nullopt,
     std::nullopt,
     {},
     "LISTEN_FDNAMES names 1 descriptors, LISTEN_FDS counts 2"},
};

TEST(ParseActivation, TellsTheSocketsApartByName) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto passed = ParseActivation(c.vars, kOwnPid);
    if (c.error) {
      ASSERT_FALSE(passed.ok());
      EXPECT_EQ(passed.error().text(), c.error);
      // A failed result has no value to compare, so the row ends here.
      continue;
    }
    ASSERT_TRUE(passed.ok()) << passed.error().text();
    EXPECT_EQ(passed->players, c.players);
    EXPECT_EQ(passed->admin, c.admin);
    EXPECT_EQ(passed->unused, c.unused);
  }
}

}  // namespace
