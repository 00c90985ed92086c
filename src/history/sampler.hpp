// Feeds the history: every 10 seconds of wall-clock time, one sample per configured
// server and one for the totals, from the traffic counters and the health records.
#pragma once

#include <cstdint>

#include <boost/asio/awaitable.hpp>

#include "core/text_map.hpp"
#include "history/history.hpp"

namespace corvane::config {
class Manager;
}
namespace corvane::health {
class Tracker;
}
namespace corvane::net {
class ShutdownSignal;
}
namespace corvane::proxy {
class Stats;
}
namespace corvane::wake {
class Sleepers;
}

namespace corvane::history {

// Turns the ever-growing counters into what happened between two samples. The
// references must outlive the sampler.
class Sampler {
 public:
  // sleepers, when given, adds the state of each server that sleeps.
  Sampler(proxy::Stats& stats, health::Tracker& health, config::Manager& cfg, History& history,
          const wake::Sleepers* sleepers = nullptr);

  // Records the interval that starts at unix second t and ends now. A server's sample:
  // relays open now, connections routed to it and bytes its relays moved (open ones
  // too) since the last sample, and players online, latency and up from its latest
  // probe (0, 0 and false before the first). The totals: every relay open, every
  // connection accepted, the bytes of all servers, the players of the servers that are
  // up, the slowest latency among them, and up when every configured server's latest
  // probe succeeded (false with none configured or none probed).
  void Take(std::int64_t t);

 private:
  struct Counts {
    std::int64_t connections = 0;
    std::int64_t bytesIn = 0;
    std::int64_t bytesOut = 0;
  };

  proxy::Stats& stats_;
  health::Tracker& health_;
  config::Manager& cfg_;
  History& history_;
  const wake::Sleepers* sleepers_;
  // The counters of every traffic record at the last sample, configured or not, so a
  // name that comes back counts from where it was.
  core::TextMap<Counts> last_;
  std::int64_t lastAccepted_ = 0;
};

// Takes a sample at every multiple of 10 seconds of wall-clock time until shutdown
// fires. Runs on the calling coroutine's executor.
boost::asio::awaitable<void> RunSampler(net::ShutdownSignal& shutdown, Sampler& sampler);

}  // namespace corvane::history
