// The access log of the players' side, written when the configuration's access_log is
// set: INFO "refused" for each refused player connection and INFO "disconnected" for
// the end of each relay that logged "connected".
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "logging/log_throttle.hpp"
#include "proxy/players.hpp"
#include "proxy/refusal.hpp"

namespace corvane::logging {
class Logger;
}

namespace corvane::proxy {

class Relay;
struct RelayEnd;
class LoggedRelays;

// One refused connection as its line tells it.
struct Refusal {
  std::string_view remote;              // the player's IP text
  const std::string* host = nullptr;    // the typed address, once the handshake was read
  const std::string* server = nullptr;  // the server's name, once the address was routed
  RefusalReason reason = RefusalReason::BadHandshake;
};

// The "refused" lines: remote, host, server (each when known), reason. Players can
// make them as often as they can connect, so at most one goes out a second per reason
// and server, the next one after a pause carrying suppressed=N. Safe from any thread.
class RefusalLog {
 public:
  explicit RefusalLog(logging::Logger& log, logging::LogThrottle::Now now = std::chrono::steady_clock::now);

  void write(const Refusal& refusal);

 private:
  logging::Logger& log_;
  logging::LogThrottle throttle_;
};

// A player's relay as the access log and the list of players see it, and the part of
// its end that writes the "disconnected" line: remote, server, player (when known),
// host, duration_ms (since the accept), bytes_in, bytes_out, ended_by. Held in the
// relay's end callable (Relay::Start), so in the relay's own allocation; while the
// relay runs it is in its worker's list (LoggedRelays), where the list of players and a
// drain that runs out of time find it. Used only on the relay's worker.
class LoggedRelay {
 public:
  struct Line {
    std::string remote;
    std::string server;
    std::string host;
    std::chrono::steady_clock::time_point accepted;
    std::optional<std::string> player;            // the name from Login Start, when it was seen
    std::chrono::system_clock::time_point since;  // the accept, for the list of players
    bool writesLine = true;                       // the record in force logs relays' ends
  };

  LoggedRelay(logging::Logger& log, Line line) : log_(&log), line_(std::move(line)) {}
  // Takes the other's place in its worker's list, if it had one.
  LoggedRelay(LoggedRelay&& other) noexcept;
  LoggedRelay& operator=(LoggedRelay&&) = delete;
  ~LoggedRelay() { unlink(); }

  // The relay whose line this is: from here on it is in the calling worker's list.
  void attach(const Relay& relay);
  // The relay has ended: its line, unless the drain wrote one already.
  void ended(const RelayEnd& end);
  // The drain's time is up with the relay still running: its line with what it has
  // moved so far and ended_by=drain; its own end, if it comes, writes nothing.
  void drained();

  // The player as the list of players shows it, with what the relay has moved so far.
  PlayerListing listing() const;

 private:
  friend class LoggedRelays;
  void unlink() noexcept;
  void write(const RelayEnd& end);

  logging::Logger* log_;
  Line line_;
  const Relay* relay_ = nullptr;
  LoggedRelays* list_ = nullptr;  // the worker's list, while this is in it
  LoggedRelay* prev_ = nullptr;
  LoggedRelay* next_ = nullptr;
  bool written_ = false;
};

// The relays of one worker that write a "disconnected" line, so that a drain that runs
// out of time can write theirs. Only ever used on its worker's thread.
class LoggedRelays {
 public:
  LoggedRelays() = default;
  LoggedRelays(const LoggedRelays&) = delete;
  LoggedRelays& operator=(const LoggedRelays&) = delete;

  void add(LoggedRelay& relay) noexcept;
  // Writes the line of every relay in the list as drained, and empties it.
  void drainAll();
  // The players of the relays in the list, appended to out.
  void list(std::vector<PlayerListing>& out) const;

 private:
  friend class LoggedRelay;
  LoggedRelay* first_ = nullptr;
};

}  // namespace corvane::proxy
