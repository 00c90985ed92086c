// The states of a server that sleeps, as the admin pages, the history and the metrics
// show them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace corvane::wake {

enum class ServerState : std::uint8_t { Up, Starting, Asleep };

// "up", "starting", "asleep".
std::string_view StateName(ServerState state) noexcept;

// How the starts of one server ended, since the process started.
struct StartCounts {
  std::int64_t ok = 0;
  std::int64_t failed = 0;   // the command failed, or could not be run
  std::int64_t timeout = 0;  // the command, or the server, took longer than its start timeout
};

// One taking part server as the admin pages show it.
struct SleeperView {
  std::string name;
  ServerState state = ServerState::Up;
  StartCounts starts;
};

}  // namespace corvane::wake
