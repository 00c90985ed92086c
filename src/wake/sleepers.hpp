// Servers that sleep: stopped through the wake command when nobody plays on them, and
// started again when a player joins. Each taking part server is up, starting or asleep;
// players who join while it starts are held (Hold) until it is up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "config/config.hpp"
#include "core/mutex.hpp"
#include "wake/server_state.hpp"
#include "wake/wake_command.hpp"

namespace corvane::config {
class Manager;
}
namespace corvane::health {
class Tracker;
}
namespace corvane::logging {
class Logger;
}
namespace corvane::net {
class ShutdownSignal;
}

namespace corvane::wake {

// One player waiting for a server to start. Made by Sleepers::Hold; the player's
// handler waits on it on its own executor, while the start is settled from elsewhere.
class HeldPlayer : public std::enable_shared_from_this<HeldPlayer> {
 public:
  enum class Outcome : std::uint8_t {
    Dial,      // time to dial the server again (a second has passed, or it is up)
    Failed,    // the start failed: the player gets the offline message
    Released,  // the process stops: the player gets the starting message
  };

  HeldPlayer(const boost::asio::any_io_executor& executor, std::shared_ptr<std::atomic<std::int64_t>> heldCount);
  ~HeldPlayer();
  HeldPlayer(const HeldPlayer&) = delete;
  HeldPlayer& operator=(const HeldPlayer&) = delete;

  // Waits up to `longest`, less when woken meanwhile; Failed and Released, once
  // settled, are given at once. Call on the executor the hold was made with, one wait
  // at a time.
  boost::asio::awaitable<Outcome> Wait(std::chrono::steady_clock::duration longest);

  // From any thread. Wake ends the wait in progress with Dial (or the next one, at
  // once); Settle gives Failed or Released, the first one settled standing.
  void Wake();
  void Settle(Outcome outcome);

 private:
  // Cancels the wait in progress, on the hold's executor.
  void interrupt();

  std::atomic<Outcome> outcome_{Outcome::Dial};
  std::atomic<bool> woken_{false};
  boost::asio::steady_timer timer_;
  std::shared_ptr<std::atomic<std::int64_t>> heldCount_;  // the server's, counted down at the end
};

// Safe for use from any number of threads; the lock is never held while a program runs,
// a line is logged or a held player is woken.
class Sleepers {
 public:
  // The relays and reserved places of a server in this process, held players included.
  using PlacesOf = std::function<std::int64_t(std::string_view server)>;

  // Players held per server at most; more get the starting message at once.
  static constexpr std::size_t kMaxHeldPerServer = 1000;
  // Runs of the wake command at once, for the whole process.
  static constexpr std::size_t kMaxRunsAtOnce = 8;
  // How often a server asleep is probed.
  static constexpr std::chrono::seconds kAsleepProbeInterval{60};
  // The longest a stop may run before its process group is killed.
  static constexpr std::chrono::seconds kStopTimeout{60};
  // The longest a start failure pauses the next start.
  static constexpr std::chrono::seconds kLongestPause{30};

  // program: the wake command's absolute path; empty, and no server takes part. The
  // references must outlive this.
  Sleepers(std::string program, health::Tracker& health, logging::Logger& log, PlacesOf placesOf);
  ~Sleepers();
  Sleepers(const Sleepers&) = delete;
  Sleepers& operator=(const Sleepers&) = delete;

  // Whether the server takes part: it sleeps and there is a wake command.
  bool TakesPart(const config::Server& server) const { return !program_.empty() && server.sleeps(); }

  enum class Admission : std::uint8_t {
    Held,    // wait on the hold
    Paused,  // a start failed a moment ago: the player gets the offline message
    Full,    // too many held already, or the process stops: the starting message at once
  };
  struct Admitted {
    Admission admission = Admission::Paused;
    std::shared_ptr<HeldPlayer> hold;  // with Held
  };
  // A login to a taking part server whose dial failed on every address: holds the
  // player and starts the server, unless a start is in flight already (never two for
  // one server) or paused after a failure. The hold waits on executor. Before Run, and
  // for a server that does not take part, gives Paused.
  Admitted Hold(const config::Server& server, const boost::asio::any_io_executor& executor);

  // A held player's dial reached the server: it is up (INFO "server started" when it
  // was starting), and every other held player is woken to dial it.
  void MarkUp(std::string_view server);

  // The state of a taking part server; nothing for the others and before its first
  // decision.
  std::optional<ServerState> State(std::string_view server) const;

  // The taking part servers of the record in force, in ascending byte order of names.
  std::vector<SleeperView> Views() const;

  // Whether the health loop is to probe server now, its last record being of lastCheck:
  // a server asleep only every kAsleepProbeInterval.
  bool ShouldProbe(std::string_view server, std::chrono::steady_clock::time_point lastCheck) const;

  // A stop request: every held player is released with the starting message, and
  // later logins are not held.
  void ReleaseHeld();

  // Once a second until shutdown fires: follows each taking part server's health
  // record (a server found up is up, one found down at its first record is asleep) and
  // stops those idle for their sleep_after_secs. Starts run on the executor of the
  // login that asked for them, stops on this coroutine's.
  boost::asio::awaitable<void> Run(net::ShutdownSignal& shutdown, config::Manager& manager);

 private:
  struct Record;
  using Clock = std::chrono::steady_clock;

  // One look at every taking part server of cfg: its state from its health record, and
  // the stop of one idle for long enough.
  void follow(const config::Config& cfg, const boost::asio::any_io_executor& executor);
  // The start and the stop, each run of the command on the runs' pool.
  boost::asio::awaitable<void> start(config::Server server);
  boost::asio::awaitable<void> stop(config::Server server, std::int64_t idleSecs);
  // Runs the wake command on the runs' pool; the calling coroutine resumes on its own
  // executor.
  boost::asio::awaitable<CommandOutcome> run(std::string verb, std::string server, std::chrono::seconds timeout);
  boost::asio::awaitable<CommandOutcome> runOnPool(std::string verb, std::string server, std::chrono::seconds timeout);
  // Settles a start: up, or failed (with the reason and whether it was the timeout).
  void started(std::string_view server);
  void startFailed(std::string_view server, const std::string& error, bool timedOut, std::chrono::seconds timeout);
  // Wakes or settles the holds taken out of a record.
  static void wake(const std::vector<std::weak_ptr<HeldPlayer>>& holds);
  static void settle(const std::vector<std::weak_ptr<HeldPlayer>>& holds, HeldPlayer::Outcome outcome);

  const std::string program_;
  health::Tracker& health_;
  logging::Logger& log_;
  PlacesOf placesOf_;
  // Where the wake command runs, one thread per run at once; none without a wake
  // command.
  std::optional<boost::asio::thread_pool> runs_;
  std::atomic<net::ShutdownSignal*> shutdown_{nullptr};  // Run's, once it runs
  mutable core::Mutex mu_;
  std::map<std::string, std::unique_ptr<Record>, std::less<>> records_ GUARDED_BY(mu_);
  bool released_ GUARDED_BY(mu_) = false;
};

}  // namespace corvane::wake
