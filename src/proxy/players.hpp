// A relayed player as the list of players (GET /api/players) shows it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace corvane::proxy {

struct PlayerListing {
  std::optional<std::string> name;  // from Login Start; none when it was not seen
  std::string server;
  std::string host;                             // the typed address, as received
  std::string remote;                           // the player's IP text
  std::chrono::system_clock::time_point since;  // the accept
  std::int64_t bytesIn = 0;                     // moved so far, without the handshake
  std::int64_t bytesOut = 0;
};

}  // namespace corvane::proxy
