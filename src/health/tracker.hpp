// The health tracker: one health record per configured backend server, refreshed by a
// probe cycle every probe interval and read by the relay (Cached) and the admin pages
// (Snapshot).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "config/manager.hpp"
#include "core/mutex.hpp"
#include "health/clock.hpp"
#include "health/probe.hpp"
#include "health/state.hpp"

namespace corvane::logging {
class Logger;
}
namespace corvane::net {
class ShutdownSignal;
}

namespace corvane::health {

// Safe for use from any number of threads: records are immutable and replaced whole
// under a read-write lock that is never held during I/O or logging.
class Tracker {
 public:
  // How one server is probed; Probe with the clock's monotonic time unless a test gives
  // another.
  using ProbeFn = std::function<boost::asio::awaitable<ProbeResult>(
      net::ShutdownSignal& shutdown, const config::Server& server, std::chrono::steady_clock::duration timeout)>;

  // Whether a server whose last record is of lastCheck is probed in this cycle; a
  // server without a record is always probed.
  using ProbeGate = std::function<bool(std::string_view name, std::chrono::steady_clock::time_point lastCheck)>;

  // Probes in progress at once, at most, within one cycle.
  static constexpr std::size_t kMaxProbesInFlight = 256;

  // Starts with no records. The logger must outlive the tracker.
  explicit Tracker(logging::Logger& log, Clock clock = {}, ProbeFn probe = {});
  Tracker(const Tracker&) = delete;
  Tracker& operator=(const Tracker&) = delete;

  // Leaves out of the probe cycles the servers gate refuses. Call before Run.
  void SetProbeGate(ProbeGate gate) { gate_ = std::move(gate); }

  // Probe cycles until shutdown fires: a cycle at once, then one probe interval after
  // the end of each cycle. Takes the configuration in force at the start of each cycle,
  // so changes to the servers, the connect timeout and the interval apply from the next
  // one. Returns when shutdown fires during the wait, or after the cycle in progress.
  // Probes run on the calling coroutine's executor.
  boost::asio::awaitable<void> Run(net::ShutdownSignal& shutdown, config::Manager& manager);

  // The status response frame of the server's stored status text (State::statusResponse)
  // when its record is up, holds a non-empty text and is no older than maxAge on the
  // monotonic clock (exactly maxAge is still fresh); null otherwise. The frame is shared
  // with the record and every other caller, never copied, and stays valid for as long as
  // the caller holds it, whatever records come after.
  std::shared_ptr<const protocol::Bytes> Cached(std::string_view name,
                                                std::chrono::steady_clock::duration maxAge) const;

  // The status response frame of the latest record of the server that had one, whatever
  // its age and whether the server is up now (State::lastStatusResponse); null when
  // none had.
  std::shared_ptr<const protocol::Bytes> LastStatus(std::string_view name) const;

  // The server's record, shared; null before its first.
  std::shared_ptr<const State> Find(std::string_view name) const;

  // Copies of all records in ascending byte order of their names.
  std::vector<State> Snapshot() const;

  // The steps of a probe cycle that Run drives on its own schedule, for tests that
  // drive them themselves: one cycle (probeAll), and one probe result put in (record).
  boost::asio::awaitable<void> probeAllForTest(net::ShutdownSignal& shutdown, const config::Config& cfg) {
    return probeAll(shutdown, cfg);
  }
  void recordForTest(std::string_view name, ProbeResult result) { record(name, std::move(result)); }

 private:
  // One probe cycle: every server of cfg probed, at most kMaxProbesInFlight at a time,
  // started in list order, and recorded; then the records of servers that cfg no longer
  // lists are removed.
  boost::asio::awaitable<void> probeAll(net::ShutdownSignal& shutdown, const config::Config& cfg);
  // Probes the servers of cfg one after another, taking each time the index `next`
  // hands out, until the list is done.
  boost::asio::awaitable<void> probeLane(net::ShutdownSignal& shutdown, const config::Config& cfg,
                                         std::atomic<std::size_t>& next);
  boost::asio::awaitable<void> probeOne(net::ShutdownSignal& shutdown, const config::Server& server,
                                        std::chrono::steady_clock::duration timeout);
  // Publishes a new record of the server built from one probe result, and logs when the
  // server went up or down (always for its first record).
  void record(std::string_view name, ProbeResult result);

  logging::Logger& log_;
  Clock clock_;
  ProbeFn probe_;
  ProbeGate gate_;
  mutable core::SharedMutex mu_;
  // Ordered by name, so Snapshot needs no sort.
  std::map<std::string, std::shared_ptr<const State>, std::less<>> st_ GUARDED_BY(mu_);
};

}  // namespace corvane::health
