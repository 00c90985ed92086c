/*
 * Turns running counters into samples of single intervals. RunSampler sleeps until the next
 * ten-second boundary and calls Take, which reads the traffic counters, probe results, sleeper
 * states and configuration and hands the differences to the history. The readings then become the
 * baseline for the next call, kept in last_ and lastAccepted_. No lock guards these two, so calls
 * to Take must not overlap.
 */
#include "history/sampler.hpp"

#include <algorithm>
#include <chrono>
#include <limits>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "config/manager.hpp"
#include "health/tracker.hpp"
#include "net/shutdown.hpp"
#include "proxy/stats.hpp"
#include "wake/sleepers.hpp"

namespace corvane::history {

namespace {

// What grew since the last reading. The counters never fall, so a negative difference
// can only be a reading torn across two shards: it counts as nothing.
std::uint64_t grown(std::int64_t now, std::int64_t before) {
  return now > before ? static_cast<std::uint64_t>(now - before) : 0;
}

// Stops at the largest value of T instead of wrapping: 70,000 becomes 65,535 in a 16-bit field,
// not 4,464.
template <class T>
T capped(std::uint64_t v) {
  return static_cast<T>(std::min<std::uint64_t>(v, std::numeric_limits<T>::max()));
}

// Unless the latest probe succeeded, the sample keeps its defaults: up false, no players, zero
// latency.
void probed(Sample& s, const health::State* state) {
  if (state == nullptr || !state->Up) return;
  s.up = true;
  // Negative values are raised to 0 before the cast; otherwise they would turn into huge unsigned
  // numbers and be capped to the maximum.
  s.online = capped<std::uint32_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(state->Online, 0)));
  s.latencyMs = capped<std::uint16_t>(static_cast<std::uint64_t>(std::max<std::int64_t>(state->LatencyMS, 0)));
}

}  // namespace

Sampler::Sampler(proxy::Stats& stats, health::Tracker& health, config::Manager& cfg, History& history,
                 const wake::Sleepers* sleepers)
    : stats_(stats), health_(health), cfg_(cfg), history_(history), sleepers_(sleepers) {}

void Sampler::Take(std::int64_t t) {
  struct Now {
    Counts counts;
    std::int64_t active = 0;
  };
  core::TextMap<Now> now;
  stats_.forEachServer([&now](std::string_view name, const proxy::serverStats& rec) {
    now.emplace(std::string(name), Now{{rec.total.load(std::memory_order_relaxed), rec.live.in(), rec.live.out()},
                                       rec.active.load(std::memory_order_relaxed)});
  });
  const std::vector<health::State> states = health_.Snapshot();
  // Keys and pointers refer into states, which must stay unchanged while this map is in use.
  std::unordered_map<std::string_view, const health::State*> stateByName;
  for (const auto& s : states) stateByName[s.Name] = &s;

  Sample totals{.t = t};
  for (const auto& [name, reading] : now) {
    // A name not seen before gets a zero entry here, so its first sample holds everything counted
    // so far. Records of servers that are not configured add to the totals too.
    const Counts& before = last_[name];
    totals.bytesIn += grown(reading.counts.bytesIn, before.bytesIn);
    totals.bytesOut += grown(reading.counts.bytesOut, before.bytesOut);
  }
  // Read once, so that the value compared here is also the baseline stored at the end; with a
  // second read, connections accepted in between would be lost.
  const std::int64_t accepted = stats_.total.load(std::memory_order_relaxed);
  totals.connections = capped<std::uint32_t>(grown(accepted, lastAccepted_));
  totals.active = capped<std::uint32_t>(grown(stats_.active.load(std::memory_order_relaxed), 0));

  std::unordered_map<std::string, wake::ServerState> sleeping;
  if (sleepers_ != nullptr) {
    for (const wake::SleeperView& view : sleepers_->Views()) sleeping.emplace(view.name, view.state);
  }

  const config::ConfigPtr cfg = cfg_.Current();
  std::vector<std::pair<std::string, Sample>> servers;
  servers.reserve(cfg->Servers.size());
  // Starts true only when there are servers; a single one that is not up then turns it false for
  // good.
  totals.up = !cfg->Servers.empty();
  std::set<std::string_view> seen;
  for (const auto& server : cfg->Servers) {
    if (!seen.insert(server.Name).second) continue;  // a name configured twice counts once
    Sample s{.t = t};
    if (auto it = now.find(server.Name); it != now.end()) {
      const Counts& before = last_[server.Name];
      s.bytesIn = grown(it->second.counts.bytesIn, before.bytesIn);
      s.bytesOut = grown(it->second.counts.bytesOut, before.bytesOut);
      s.connections = capped<std::uint32_t>(grown(it->second.counts.connections, before.connections));
      s.active = capped<std::uint32_t>(grown(it->second.active, 0));
    }
    auto state = stateByName.find(server.Name);
    probed(s, state == stateByName.end() ? nullptr : state->second);
    if (auto it = sleeping.find(server.Name); it != sleeping.end()) s.state = 1 + static_cast<std::uint8_t>(it->second);
    totals.up = totals.up && s.up;
    if (s.up) {
      // Added in 64 bits, so the sum cannot wrap before it is capped.
      totals.online = capped<std::uint32_t>(std::uint64_t{totals.online} + s.online);
      totals.latencyMs = std::max(totals.latencyMs, s.latencyMs);
    }
    servers.emplace_back(server.Name, s);
  }
  history_.Record(totals, servers);

  // The baseline moves only after both loops above have compared against the old one. Names absent
  // from this reading keep their earlier entry.
  for (const auto& [name, reading] : now) last_[name] = reading.counts;
  lastAccepted_ = accepted;
}

boost::asio::awaitable<void> RunSampler(net::ShutdownSignal& shutdown, Sampler& sampler) {
  using namespace std::chrono;
  for (;;) {
    const auto wall = system_clock::now();
    const std::int64_t nowSecs = duration_cast<seconds>(wall.time_since_epoch()).count();
    // The boundary is strictly later than now: 1003 gives 1010, and 1010 gives 1020. Computing it
    // afresh each round keeps the time spent in Take from adding up as drift.
    const std::int64_t boundary = (nowSecs / kIntervalSecs + 1) * kIntervalSecs;
    const auto wait = system_clock::time_point(seconds(boundary)) - wall;
    // A true result ends the loop without a last Take, so the interval in progress is not
    // recorded.
    if (co_await net::SleepUnlessShutdown(shutdown, duration_cast<steady_clock::duration>(wait))) co_return;
    sampler.Take(boundary - kIntervalSecs);
  }
}

}  // namespace corvane::history
