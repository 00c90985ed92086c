#include "health/version_status.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "health/probe.hpp"
#include "net/socket.hpp"

namespace corvane::health {

namespace asio = boost::asio;

namespace {

VersionStatus::QueryFn probeQuery(net::ShutdownSignal& never) {
  return [&never](const config::Server& server, std::int32_t version,
                  std::chrono::steady_clock::duration timeout) -> asio::awaitable<Result<std::string>> {
    ProbeResult probed = co_await Probe(never, server, timeout, SteadyNow, version);
    if (!probed.err) co_return probed.err.error();
    co_return std::move(probed.status);
  };
}

}  // namespace

VersionStatus::VersionStatus(QueryFn query, MonoClock now, Limits limits)
    : query_(query ? std::move(query) : probeQuery(never_)), now_(std::move(now)), limits_(limits) {}

VersionStatus::Step VersionStatus::decide(const std::string& name, std::int32_t version, Clock::duration probeInterval,
                                          asio::any_io_executor waiter, Clock::time_point due) {
  const Clock::time_point now = now_();
  core::MutexLock lock(mu_);
  PerServer& record = servers_[name];
  const auto kept = record.versions.find(version);
  if (kept != record.versions.end()) {
    kept->second.asked = now;
    // A failure is remembered for one interval, so that pings of that version do not
    // each send a query while the backend cannot answer.
    const auto freshFor = kept->second.frame ? 3 * probeInterval : probeInterval;
    if (now - kept->second.fetched <= freshFor) return {kept->second.frame, nullptr, nullptr};
  }
  if (record.inFlight) {
    if (record.inFlight->version != version) return {};
    auto timer = std::make_shared<asio::steady_timer>(std::move(waiter), due);
    record.inFlight->waiters.push_back(timer);
    return {nullptr, record.inFlight, std::move(timer)};
  }
  if (kept == record.versions.end()) {
    if (now - record.budgetSince >= probeInterval) {
      record.budgetSince = now;
      record.newVersionsAsked = 0;
    }
    if (record.newVersionsAsked >= limits_.newVersionsPerInterval) return {};
    ++record.newVersionsAsked;
  }
  record.inFlight = std::make_shared<InFlight>();
  record.inFlight->version = version;
  return {nullptr, record.inFlight, nullptr};
}

asio::awaitable<std::shared_ptr<const protocol::Bytes>> VersionStatus::Answer(const config::Server& server,
                                                                              std::int32_t protocolVersion,
                                                                              Clock::duration probeInterval,
                                                                              Clock::duration queryTimeout,
                                                                              Clock::time_point due) {
  Step step = decide(server.Name, protocolVersion, probeInterval, co_await asio::this_coro::executor, due);
  if (!step.inFlight) co_return step.frame;
  if (step.wake) {
    // Woken by the query's end, or at `due`: either way the outcome is read under the
    // lock, so a wake-up that came before the wait began costs only the wait.
    (void)co_await step.wake->async_wait(net::use_tuple);
    core::MutexLock lock(mu_);
    co_return step.inFlight->done ? step.inFlight->frame : nullptr;
  }
  const Result<std::string> text = co_await query_(server, protocolVersion, queryTimeout);
  co_return settle(server.Name, *step.inFlight, text);
}

std::shared_ptr<const protocol::Bytes> VersionStatus::settle(const std::string& name, InFlight& query,
                                                             const Result<std::string>& text) {
  const Clock::time_point now = now_();
  std::shared_ptr<const protocol::Bytes> frame;
  if (text && !text->empty()) frame = std::make_shared<const protocol::Bytes>(protocol::StatusResponse(*text));
  std::vector<std::shared_ptr<asio::steady_timer>> waiters;
  {
    core::MutexLock lock(mu_);
    query.done = true;
    query.frame = frame;
    waiters = std::move(query.waiters);
    // The server may have left the configuration meanwhile: then nothing is kept.
    const auto record = servers_.find(name);
    if (record != servers_.end() && record->second.inFlight.get() == &query) {
      record->second.inFlight.reset();
      keep(record->second, query.version, Kept{frame, now, now, frame ? text->size() : 0});
    }
  }
  for (auto& timer : waiters) {
    asio::post(timer->get_executor(), [timer] { timer->cancel(); });
  }
  return frame;
}

void VersionStatus::keep(PerServer& record, std::int32_t version, Kept kept) {
  if (const auto old = record.versions.find(version); old != record.versions.end()) forget(record, old);
  // An answer that does not fit beside every other server's is given once and not kept;
  // one that fits takes the place of the least recently asked versions.
  if (textBytes_ + kept.textBytes > limits_.textBytes) return;
  while (!record.versions.empty() && record.versions.size() >= limits_.versionsPerServer) {
    forget(record, std::min_element(record.versions.begin(), record.versions.end(),
                                    [](const auto& a, const auto& b) { return a.second.asked < b.second.asked; }));
  }
  textBytes_ += kept.textBytes;
  record.versions.emplace(version, std::move(kept));
}

void VersionStatus::forget(PerServer& record, std::map<std::int32_t, Kept>::iterator at) {
  textBytes_ -= at->second.textBytes;
  record.versions.erase(at);
}

void VersionStatus::KeepOnly(const std::vector<std::string>& names) {
  core::MutexLock lock(mu_);
  for (auto it = servers_.begin(); it != servers_.end();) {
    if (std::find(names.begin(), names.end(), it->first) != names.end()) {
      ++it;
      continue;
    }
    for (const auto& [version, kept] : it->second.versions) textBytes_ -= kept.textBytes;
    it = servers_.erase(it);
  }
}

std::size_t VersionStatus::keptTextBytes() const {
  core::MutexLock lock(mu_);
  return textBytes_;
}

}  // namespace corvane::health
