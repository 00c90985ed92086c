#include "health/tracker.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <set>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include "health/status_decode.hpp"
#include "logging/log.hpp"
#include "net/shutdown.hpp"

namespace corvane::health {

namespace asio = boost::asio;

Tracker::Tracker(logging::Logger& log, Clock clock, ProbeFn probe)
    : log_(log), clock_(std::move(clock)), probe_(std::move(probe)) {
  if (!probe_) {
    // Copies the time function from clock_, as the clock parameter has been moved from by now.
    probe_ = [mono = clock_.mono](net::ShutdownSignal& shutdown, const config::Server& server,
                                  std::chrono::steady_clock::duration timeout) {
      return Probe(shutdown, server, timeout, mono);
    };
  }
}

asio::awaitable<void> Tracker::Run(net::ShutdownSignal& shutdown, config::Manager& manager) {
  for (;;) {
    const config::ConfigPtr cfg = manager.Current();
    co_await probeAll(shutdown, *cfg);
    if (co_await net::SleepUnlessShutdown(shutdown, cfg->ProbeInterval())) co_return;
  }
}

asio::awaitable<void> Tracker::probeAll(net::ShutdownSignal& shutdown, const config::Config& cfg) {
  auto executor = co_await asio::this_coro::executor;
  // A fixed number of lanes, each taking the next server of the list when its probe
  // ends: every server is probed in list order of start, but never more than
  // kMaxProbesInFlight at once, so a long list cannot take every descriptor from the
  // players.
  std::atomic<std::size_t> next{0};
  const std::size_t lanes = std::min(cfg.Servers.size(), kMaxProbesInFlight);
  using Task = decltype(asio::co_spawn(executor, std::declval<asio::awaitable<void>>(), asio::deferred));
  std::vector<Task> tasks;
  tasks.reserve(lanes);
  for (std::size_t i = 0; i < lanes; ++i) {
    tasks.push_back(asio::co_spawn(executor, probeLane(shutdown, cfg, next), asio::deferred));
  }
  std::exception_ptr failure;
  if (!tasks.empty()) {
    auto [order, errors] = co_await asio::experimental::make_parallel_group(std::move(tasks))
                               .async_wait(asio::experimental::wait_for_all(), asio::deferred);
    for (const auto& e : errors) {
      if (e && !failure) failure = e;
    }
  }

  // Only after every probe has recorded, so that no record comes back after removal.
  std::set<std::string_view, std::less<>> names;
  for (const auto& server : cfg.Servers) names.insert(server.Name);
  {
    core::WriterLock lock(mu_);
    std::erase_if(st_, [&](const auto& entry) { return !names.contains(entry.first); });
  }
  // A probe task ends by exception only on resource exhaustion; do not hide it.
  if (failure) std::rethrow_exception(failure);
}

asio::awaitable<void> Tracker::probeLane(net::ShutdownSignal& shutdown, const config::Config& cfg,
                                         std::atomic<std::size_t>& next) {
  for (std::size_t i = next++; i < cfg.Servers.size(); i = next++) {
    const config::Server& server = cfg.Servers[i];
    if (gate_) {
      if (const std::shared_ptr<const State> last = Find(server.Name);
          last && !gate_(server.Name, last->LastCheckMono)) {
        continue;
      }
    }
    co_await probeOne(shutdown, server, cfg.ConnectTimeout());
  }
}

asio::awaitable<void> Tracker::probeOne(net::ShutdownSignal& shutdown, const config::Server& server,
                                        std::chrono::steady_clock::duration timeout) {
  record(server.Name, co_await probe_(shutdown, server, timeout));
}

void Tracker::record(std::string_view name, ProbeResult result) {
  auto next = std::make_shared<State>();
  next->Name = name;
  next->Up = result.err.ok();
  next->LastCheckWall = clock_.wall();
  next->LastCheckMono = clock_.mono();
  next->LatencyMS = std::chrono::duration_cast<std::chrono::milliseconds>(result.latency).count();
  if (!result.err.ok()) {
    next->Error = result.err.error().text();
  } else if (auto info = DecodeStatus(result.status)) {
    next->Version = std::move(info->Version);
    next->Online = info->Online;
    next->Max = info->Max;
    next->StatusDecoded = true;
  }
  next->status = std::move(result.status);
  // Framed here, once per record, so that a ping answered from the cache costs the
  // connection a reference and not a copy of a text of up to 1 MiB.
  if (next->Up && !next->status.empty()) {
    next->statusResponse = std::make_shared<const protocol::Bytes>(protocol::StatusResponse(next->status));
  }

  std::shared_ptr<const State> previous;
  {
    core::WriterLock lock(mu_);
    auto [it, inserted] = st_.try_emplace(next->Name);
    const std::shared_ptr<const State>& before = it->second;
    next->lastStatusResponse = next->statusResponse ? next->statusResponse
                               : before             ? before->lastStatusResponse
                                                    : nullptr;
    previous = std::exchange(it->second, next);
  }

  if (previous && previous->Up == next->Up) return;
  if (next->Up) {
    log_.info("backend up", {{"server", next->Name}, {"latency_ms", next->LatencyMS}});
  } else {
    log_.warn("backend down", {{"server", next->Name}, {"err", next->Error}});
  }
}

std::shared_ptr<const protocol::Bytes> Tracker::Cached(std::string_view name,
                                                       std::chrono::steady_clock::duration maxAge) const {
  std::shared_ptr<const State> state;
  {
    core::ReaderLock lock(mu_);
    if (auto it = st_.find(name); it != st_.end()) state = it->second;
  }
  // The record is immutable, so it is read outside the lock.
  if (!state || !state->Up || !state->statusResponse) return nullptr;
  if (clock_.mono() - state->LastCheckMono > maxAge) return nullptr;
  return state->statusResponse;
}

std::shared_ptr<const State> Tracker::Find(std::string_view name) const {
  core::ReaderLock lock(mu_);
  const auto it = st_.find(name);
  return it == st_.end() ? nullptr : it->second;
}

std::shared_ptr<const protocol::Bytes> Tracker::LastStatus(std::string_view name) const {
  const std::shared_ptr<const State> state = Find(name);
  return state ? state->lastStatusResponse : nullptr;
}

std::vector<State> Tracker::Snapshot() const {
  std::vector<std::shared_ptr<const State>> records;
  {
    core::ReaderLock lock(mu_);
    records.reserve(st_.size());
    for (const auto& [name, state] : st_) records.push_back(state);
  }
  std::vector<State> out;
  out.reserve(records.size());
  for (const auto& state : records) out.push_back(*state);
  return out;
}

}  // namespace corvane::health
