/*
 * Moves servers between up, starting and asleep, and holds the players who wait for a start. Hold
 * answers a failed dial by claiming a start and handing out a HeldPlayer; start runs the command
 * on the pool, then probes until the server answers or its time is up. Run calls follow about once
 * a second to compare health records with the state kept here and to spawn stop for idle servers.
 * The claim, commandRuns, is taken under mu_ before a coroutine is spawned, so one server never
 * has two commands running. Waking, logging and spawning happen after the lock is released.
 */
#include "wake/sleepers.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "config/manager.hpp"
#include "health/probe.hpp"
#include "health/tracker.hpp"
#include "logging/log.hpp"
#include "net/shutdown.hpp"

namespace corvane::wake {

namespace asio = boost::asio;
using namespace std::chrono_literals;

namespace {

// How often a start that the command has done is looked at for the server being up.
constexpr auto kStartCheck = 1s;

std::int64_t millisSince(std::chrono::steady_clock::time_point then) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - then).count();
}

}  // namespace

std::string_view StateName(ServerState state) noexcept {
  switch (state) {
    case ServerState::Up:
      return "up";
    case ServerState::Starting:
      return "starting";
    case ServerState::Asleep:
      return "asleep";
  }
  // Reached only by a value outside the enum, since the switch returns for each state.
  return "up";
}

HeldPlayer::HeldPlayer(const asio::any_io_executor& executor, std::shared_ptr<std::atomic<std::int64_t>> heldCount)
    : timer_(executor), heldCount_(std::move(heldCount)) {
  // Sleepers::Hold constructs the hold while it has mu_, so its check of the count and this
  // increment cannot interleave with another login's.
  heldCount_->fetch_add(1, std::memory_order_relaxed);
}

// Runs on whichever thread drops the last reference, without mu_. The counter is shared with the
// record, so it is still there if the record has been erased.
HeldPlayer::~HeldPlayer() { heldCount_->fetch_sub(1, std::memory_order_relaxed); }

asio::awaitable<HeldPlayer::Outcome> HeldPlayer::Wait(std::chrono::steady_clock::duration longest) {
  // Alive for as long as its wait, whoever else lets go of it meanwhile.
  const std::shared_ptr<HeldPlayer> self = shared_from_this();
  // A settled outcome is never reset, so every later wait returns it at once without touching the
  // timer.
  if (const Outcome settled = outcome_.load(std::memory_order_acquire); settled != Outcome::Dial) co_return settled;
  // Takes a wake that came between two waits; without this the player would sleep the full time
  // although the server is up. The exchange clears the flag, so one wake ends one wait.
  if (woken_.exchange(false, std::memory_order_acq_rel)) co_return Outcome::Dial;
  timer_.expires_after(longest);
  (void)co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
  // The wake that cancelled the timer is used up here, otherwise the next Wait would return at
  // once for the same wake.
  woken_.store(false, std::memory_order_relaxed);
  // Timeout and wake look alike from here: both leave the outcome at Dial. Only a Settle during
  // the wait changes the answer.
  co_return outcome_.load(std::memory_order_acquire);
}

void HeldPlayer::Wake() {
  // The flag is set before the cancel is posted: a wait that has not begun finds the flag, and one
  // already suspended is ended by the cancel.
  woken_.store(true, std::memory_order_release);
  interrupt();
}

void HeldPlayer::Settle(Outcome outcome) {
  Outcome waiting = Outcome::Dial;
  // Only the change away from Dial succeeds, so a Released that follows a Failed is dropped and
  // does not interrupt again.
  if (outcome_.compare_exchange_strong(waiting, outcome, std::memory_order_acq_rel)) interrupt();
}

void HeldPlayer::interrupt() {
  // The timer belongs to the hold's executor; a cancel that comes before the wait
  // starts is harmless, since the wait looks at the flags first.
  asio::post(timer_.get_executor(), [self = shared_from_this()] { self->timer_.cancel(); });
}

// What is known of one taking part server. Guarded by Sleepers::mu_.
struct Sleepers::Record {
  ServerState state = ServerState::Up;
  // Until this is set, State reports nothing, and the first health record may still put the server
  // straight to asleep.
  bool decided = false;         // its first health record was looked at
  bool inForce = true;          // the record in force lists it as taking part
  // Also keeps the record from being erased in follow: a fresh record under the same name would
  // not know of the run and could allow a second one beside it.
  bool commandRuns = false;     // a start or a stop is running the wake command
  bool startAfterStop = false;  // a login asked for a start while a stop ran
  // Set by the login that asked for the start. Health checks no newer than this say nothing about
  // the start.
  Clock::time_point startBegan{};
  Clock::time_point pausedUntil{};  // a failed start's pause
  Clock::time_point asleepSince{};
  // When the present unbroken stretch without players began; unset while there are players or a
  // command runs.
  std::optional<Clock::time_point> idleSince;
  StartCounts starts;
  std::shared_ptr<std::atomic<std::int64_t>> heldCount = std::make_shared<std::atomic<std::int64_t>>(0);
  // Weak, because the player's handler owns the hold: one who leaves is not kept alive or counted
  // by this list.
  std::vector<std::weak_ptr<HeldPlayer>> held;

  // The holds, taken out of the record: those settled or woken now are not again.
  std::vector<std::weak_ptr<HeldPlayer>> takeHeld() { return std::exchange(held, {}); }
};

Sleepers::Sleepers(std::string program, health::Tracker& health, logging::Logger& log, PlacesOf placesOf)
    : program_(std::move(program)), health_(health), log_(log), placesOf_(std::move(placesOf)) {
  // Without a program there is no pool. run dereferences runs_ unchecked, which holds because
  // starts and stops are reached only for servers that pass TakesPart.
  if (!program_.empty()) runs_.emplace(kMaxRunsAtOnce);
}

Sleepers::~Sleepers() {
  if (runs_) {
    // Runs still queued are abandoned, but join waits for those already on a pool thread, so
    // destruction can take as long as the running commands do.
    runs_->stop();
    runs_->join();
  }
}

Sleepers::Admitted Sleepers::Hold(const config::Server& server, const asio::any_io_executor& executor) {
  // The signal is null until Run has begun, and start dereferences it, so no start may be claimed
  // before then.
  if (!TakesPart(server) || shutdown_.load(std::memory_order_acquire) == nullptr) return {};
  const Clock::time_point now = Clock::now();
  bool startNow = false;
  Admitted admitted;
  {
    core::MutexLock lock(mu_);
    if (released_) return {Admission::Full, nullptr};
    std::unique_ptr<Record>& slot = records_[server.Name];
    if (!slot) slot = std::make_unique<Record>();
    Record& record = *slot;
    // Also taken when the state is Up: the caller's dial has just failed, which is newer than what
    // the last health record said.
    if (record.state != ServerState::Starting) {
      // A start that failed a moment ago is not retried for each login. The default pausedUntil is
      // the clock's epoch, so a first start is not paused.
      if (now < record.pausedUntil) return {};
      record.state = ServerState::Starting;
      // The state now rests on this login, so follow must not treat the next health record as the
      // first and mark the server asleep.
      record.decided = true;
      record.startBegan = now;
      record.idleSince.reset();
      // A stop still running is let finish; the start follows it.
      if (record.commandRuns) {
        record.startAfterStop = true;
      } else {
        record.commandRuns = true;
        startNow = true;
      }
    }
    // Checked after the start was claimed, so a login that finds no room still gets the server
    // started.
    if (record.heldCount->load(std::memory_order_relaxed) >= static_cast<std::int64_t>(kMaxHeldPerServer)) {
      admitted = {Admission::Full, nullptr};
    } else {
      auto hold = std::make_shared<HeldPlayer>(executor, record.heldCount);
      // Players who gave up leave expired entries behind; clearing them at each login keeps the
      // list near the number really held.
      std::erase_if(record.held, [](const std::weak_ptr<HeldPlayer>& held) { return held.expired(); });
      record.held.push_back(hold);
      admitted = {Admission::Held, std::move(hold)};
    }
  }
  if (startNow) asio::co_spawn(executor, start(server), asio::detached);
  return admitted;
}

void Sleepers::MarkUp(std::string_view server) {
  bool wasStarting = false;
  {
    core::MutexLock lock(mu_);
    const auto it = records_.find(server);
    if (it == records_.end()) return;
    wasStarting = it->second->state == ServerState::Starting;
    // Outside a start there is nobody to wake, so an asleep server is simply marked up. A start is
    // left to started, which takes mu_ itself and checks the state again.
    if (!wasStarting) {
      it->second->state = ServerState::Up;
      it->second->idleSince.reset();
    }
  }
  if (wasStarting) started(server);
}

std::optional<ServerState> Sleepers::State(std::string_view server) const {
  core::MutexLock lock(mu_);
  const auto it = records_.find(server);
  if (it == records_.end() || !it->second->decided) return std::nullopt;
  return it->second->state;
}

std::vector<SleeperView> Sleepers::Views() const {
  std::vector<SleeperView> views;
  core::MutexLock lock(mu_);
  for (const auto& [name, record] : records_) {
    // A record can outlast its server's place in the configuration while a command runs or players
    // are held; such a one is not shown.
    if (record->inForce) views.push_back({name, record->state, record->starts});
  }
  return views;
}

bool Sleepers::ShouldProbe(std::string_view server, Clock::time_point lastCheck) const {
  core::MutexLock lock(mu_);
  const auto it = records_.find(server);
  // A server without a record is probed as usual, and so is one that is starting, whose probes can
  // end the start.
  if (it == records_.end() || it->second->state != ServerState::Asleep) return true;
  return Clock::now() - lastCheck >= kAsleepProbeInterval;
}

void Sleepers::ReleaseHeld() {
  std::vector<std::weak_ptr<HeldPlayer>> held;
  {
    core::MutexLock lock(mu_);
    // Set under the same lock that collects the holds, so no login can add a hold after the
    // collection and be left unreleased.
    released_ = true;
    for (auto& [name, record] : records_) {
      for (auto& hold : record->takeHeld()) held.push_back(std::move(hold));
    }
  }
  settle(held, HeldPlayer::Outcome::Released);
}

asio::awaitable<void> Sleepers::Run(net::ShutdownSignal& shutdown, config::Manager& manager) {
  if (program_.empty()) co_return;
  // Stored before the first look, since Hold refuses logins until it is there.
  shutdown_.store(&shutdown, std::memory_order_release);
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  do {
    follow(*manager.Current(), executor);
  } while (!co_await net::SleepUnlessShutdown(shutdown, 1s));
}

void Sleepers::follow(const config::Config& cfg, const asio::any_io_executor& executor) {
  // What the health records and the relays say, read before the lock is taken.
  struct Seen {
    const config::Server* server;
    std::shared_ptr<const health::State> health;
    std::int64_t places;
  };
  std::vector<Seen> seen;
  for (const config::Server& server : cfg.Servers) {
    if (TakesPart(server)) seen.push_back({&server, health_.Find(server.Name), placesOf_(server.Name)});
  }
  const Clock::time_point now = Clock::now();
  // Holds copies of the servers, because the stop coroutines outlive this call and the
  // configuration it was given.
  std::vector<std::pair<config::Server, std::int64_t>> stops;  // with the idle seconds
  std::vector<std::string> foundUp;                            // while starting
  {
    core::MutexLock lock(mu_);
    // Everything is marked as gone first, and the loop below marks again what the configuration
    // still lists.
    for (auto& [name, record] : records_) record->inForce = false;
    for (const Seen& s : seen) {
      std::unique_ptr<Record>& slot = records_[s.server->Name];
      if (!slot) slot = std::make_unique<Record>();
      Record& record = *slot;
      record.inForce = true;
      const health::State* health = s.health.get();
      switch (record.state) {
        case ServerState::Starting:
          // The check must be newer than the start: an older one may still show the server up from
          // before it went down.
          if (health && health->Up && health->LastCheckMono > record.startBegan) foundUp.push_back(s.server->Name);
          break;
        case ServerState::Asleep:
          // Started by hand, or by another instance sharing the file.
          if (health && health->Up && health->LastCheckMono > record.asleepSince) {
            record.state = ServerState::Up;
            record.idleSince.reset();
          }
          break;
        case ServerState::Up: {
          // Without a health record nothing is decided, and the idle clock is left as it is.
          if (!health) break;
          if (!record.decided) {
            // A server found down at the start was left asleep, by an earlier run or
            // another instance.
            record.decided = true;
            if (!health->Up) {
              record.state = ServerState::Asleep;
              record.asleepSince = now;
              break;
            }
          }
          // Only a decoded count of 0 is nobody: a status that does not decode says
          // nothing of its players.
          const bool idle = health->Up && health->StatusDecoded && health->Online == 0 && s.places == 0;
          // One look with a player, a reserved place or an undecoded status starts the idle time
          // over, as does a command in progress, which also prevents a second stop.
          if (!idle || record.commandRuns) {
            record.idleSince.reset();
            break;
          }
          if (!record.idleSince) record.idleSince = now;
          const auto idleFor = std::chrono::duration_cast<std::chrono::seconds>(now - *record.idleSince);
          // Whole seconds, rounded down: with a limit of 300 and idleSince at second 10, a look at
          // 309.9 counts 299 and waits, and one at 310 stops the server.
          if (idleFor.count() >= s.server->SleepAfterSecs) {
            // Claimed here and not in stop, so that a login arriving before the coroutine runs
            // already queues its start behind it. The state stays Up until the command has
            // succeeded.
            record.commandRuns = true;
            stops.emplace_back(*s.server, idleFor.count());
          }
          break;
        }
      }
    }
    std::erase_if(records_, [](const auto& entry) {
      const Record& record = *entry.second;
      // Held players keep the record too, so that a start's end can still find and wake them.
      return !record.inForce && !record.commandRuns && record.heldCount->load(std::memory_order_relaxed) == 0;
    });
  }
  for (const std::string& name : foundUp) started(name);
  for (auto& [server, idleSecs] : stops) asio::co_spawn(executor, stop(std::move(server), idleSecs), asio::detached);
}

asio::awaitable<void> Sleepers::start(config::Server server) {
  const std::chrono::seconds timeout = server.StartTimeout();
  Clock::time_point began;
  {
    core::MutexLock lock(mu_);
    const auto it = records_.find(server.Name);
    // Hold's time is used, so the deadline counts from the login and not from when this coroutine
    // got to run.
    began = it != records_.end() ? it->second->startBegan : Clock::now();
  }
  log_.info("starting server", {{"server", server.Name}});
  const CommandOutcome ran = co_await run("start", server.Name, timeout);
  {
    core::MutexLock lock(mu_);
    if (const auto it = records_.find(server.Name); it != records_.end()) it->second->commandRuns = false;
  }
  if (!ran.succeeded) co_return startFailed(server.Name, ran.error, ran.timedOut, timeout);
  // The command may end before the server listens: it is up once a probe or a held
  // player's dial reaches it.
  net::ShutdownSignal& shutdown = *shutdown_.load(std::memory_order_acquire);
  for (;;) {
    // A held player's dial or a health record may have settled the start meanwhile; then there is
    // nothing left to report.
    if (State(server.Name) != ServerState::Starting) co_return;
    // The command's own time counts: with a timeout of 120s and a command that took 45s, 75s are
    // left for probing.
    const auto left = began + timeout - Clock::now();
    if (left <= Clock::duration::zero()) {
      co_return startFailed(
          server.Name, WithLastLine(fmt::format("timed out after {}s", timeout.count()), ran.lastLine), true, timeout);
    }
    // Capped by what is left, so that a slow probe near the end does not stretch the timeout.
    const health::ProbeResult probed = co_await health::Probe(shutdown, server, std::min<Clock::duration>(left, 5s));
    if (probed.err.ok()) co_return started(server.Name);
    // On shutdown the start is left unsettled; ReleaseHeld is what answers the held players.
    if (co_await net::SleepUnlessShutdown(shutdown, std::min<Clock::duration>(left, kStartCheck))) co_return;
  }
}

asio::awaitable<void> Sleepers::stop(config::Server server, std::int64_t idleSecs) {
  log_.info("stopping idle server", {{"server", server.Name}, {"idle_secs", idleSecs}});
  const CommandOutcome ran = co_await run("stop", server.Name, kStopTimeout);
  bool startNext = false;
  {
    core::MutexLock lock(mu_);
    if (const auto it = records_.find(server.Name); it != records_.end()) {
      Record& record = *it->second;
      record.idleSince.reset();
      // commandRuns stays true here: the claim passes from the stop to the start without a gap in
      // which another command could be spawned.
      if (record.startAfterStop) {
        // A login came meanwhile: it is held, and the start goes on from here.
        record.startAfterStop = false;
        startNext = true;
      } else {
        record.commandRuns = false;
        // After a failed stop the state is left as it is, and with idleSince cleared a whole idle
        // period must pass before the next try.
        if (ran.succeeded) {
          record.state = ServerState::Asleep;
          record.asleepSince = Clock::now();
        }
      }
    }
  }
  if (!ran.succeeded) log_.warn("stopping server failed", {{"server", server.Name}, {"err", ran.error}});
  if (startNext) co_await start(std::move(server));
}

// The strings are taken by value, so each coroutine's frame owns them across the move to the
// pool's thread.
asio::awaitable<CommandOutcome> Sleepers::run(std::string verb, std::string server, std::chrono::seconds timeout) {
  // Each run blocks one of the pool's threads, so the pool's size bounds the runs. The
  // body is a coroutine of its own, spawned there: an awaitable starts only when
  // awaited, so it runs on the pool.
  co_return co_await asio::co_spawn(runs_->get_executor(), runOnPool(std::move(verb), std::move(server), timeout),
                                    asio::use_awaitable);
}

asio::awaitable<CommandOutcome> Sleepers::runOnPool(std::string verb, std::string server,
                                                    std::chrono::seconds timeout) {
  co_return RunWakeCommand(program_, verb, server, timeout, log_);
}

void Sleepers::started(std::string_view server) {
  std::vector<std::weak_ptr<HeldPlayer>> held;
  std::int64_t afterMs = 0;
  {
    core::MutexLock lock(mu_);
    const auto it = records_.find(server);
    // follow, MarkUp and the probe in start can all report the same start. The first one changes
    // the state, and the rest return here, so it is counted and logged once.
    if (it == records_.end() || it->second->state != ServerState::Starting) return;
    Record& record = *it->second;
    record.state = ServerState::Up;
    record.idleSince.reset();
    ++record.starts.ok;
    afterMs = millisSince(record.startBegan);
    held = record.takeHeld();
  }
  log_.info("server started", {{"server", server}, {"after_ms", afterMs}});
  wake(held);
}

void Sleepers::startFailed(std::string_view server, const std::string& error, bool timedOut,
                           std::chrono::seconds timeout) {
  std::vector<std::weak_ptr<HeldPlayer>> held;
  {
    core::MutexLock lock(mu_);
    const auto it = records_.find(server);
    // A command may fail after a player already reached the server; the start has then been
    // settled as a success and is not turned into a failure.
    if (it == records_.end() || it->second->state != ServerState::Starting) return;
    Record& record = *it->second;
    const Clock::time_point now = Clock::now();
    record.state = ServerState::Asleep;
    record.asleepSince = now;
    // A timeout of 10s pauses logins for 10s, one of 120s for 30s, the cap.
    record.pausedUntil = now + std::min<std::chrono::seconds>(timeout, kLongestPause);
    ++(timedOut ? record.starts.timeout : record.starts.failed);
    held = record.takeHeld();
  }
  log_.warn("starting server failed", {{"server", server}, {"err", error}});
  settle(held, HeldPlayer::Outcome::Failed);
}

void Sleepers::wake(const std::vector<std::weak_ptr<HeldPlayer>>& holds) {
  for (const auto& weak : holds) {
    // Players may have left since the list was taken. The locked pointer also keeps the hold alive
    // through the call, which takes a shared reference to itself.
    if (const auto hold = weak.lock()) hold->Wake();
  }
}

void Sleepers::settle(const std::vector<std::weak_ptr<HeldPlayer>>& holds, HeldPlayer::Outcome outcome) {
  for (const auto& weak : holds) {
    if (const auto hold = weak.lock()) hold->Settle(outcome);
  }
}

}  // namespace corvane::wake
