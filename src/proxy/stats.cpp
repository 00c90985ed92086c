#include "proxy/stats.hpp"

#include <algorithm>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

namespace corvane::proxy {

Stats::Stats() : Stats(std::chrono::system_clock::now(), std::chrono::steady_clock::now()) {}

Stats::Stats(SystemTime started, SteadyTime startedSteady) : Started(started), startedSteady_(startedSteady) {}

serverStats& Stats::server(std::string_view name) {
  core::MutexLock lock(mu_);
  if (auto it = servers_.find(name); it != servers_.end()) return it->second;
  return servers_.try_emplace(std::string(name)).first->second;
}

ServerPlace ServerPlace::Claim(serverStats& server, std::int64_t limit) noexcept {
  std::int64_t taken = server.places.load(std::memory_order_relaxed);
  do {
    if (limit > 0 && taken >= limit) return ServerPlace();
  } while (!server.places.compare_exchange_weak(taken, taken + 1, std::memory_order_relaxed));
  return ServerPlace(server);
}

Snapshot Stats::Snapshot() const { return Snapshot(std::chrono::steady_clock::now()); }

Snapshot Stats::Snapshot(SteadyTime now) const {
  proxy::Snapshot snap;
  // duration_cast truncates toward zero: 59.9 s of uptime is 59.
  snap.UptimeSecs = std::chrono::duration_cast<std::chrono::seconds>(now - startedSteady_).count();
  snap.Active = active.load(std::memory_order_relaxed);
  snap.Total = total.load(std::memory_order_relaxed);
  snap.Rejected = rejected.load(std::memory_order_relaxed);
  snap.Unknown = unknown.load(std::memory_order_relaxed);
  {
    core::MutexLock lock(mu_);
    snap.Servers.reserve(servers_.size());
    for (const auto& [name, rec] : servers_) {
      snap.Servers.push_back(ServerSnapshot{
          .Name = name,
          .Active = rec.active.load(std::memory_order_relaxed),
          .Total = rec.total.load(std::memory_order_relaxed),
          .Failures = rec.failures.load(std::memory_order_relaxed),
          .BytesIn = rec.bytesIn.load(std::memory_order_relaxed),
          .BytesOut = rec.bytesOut.load(std::memory_order_relaxed),
      });
    }
  }
  // std::string compares as char_traits<char>, i.e. as unsigned bytes: "Z" < "a" < "é".
  std::sort(snap.Servers.begin(), snap.Servers.end(),
            [](const ServerSnapshot& a, const ServerSnapshot& b) { return a.Name < b.Name; });
  return snap;
}

RefusalCounts Stats::refusals() const noexcept {
  RefusalCounts counts{};
  for (std::size_t i = 0; i < counts.size(); ++i) counts[i] = refusals_[i].load(std::memory_order_relaxed);
  return counts;
}

void Stats::forEachServer(const std::function<void(std::string_view, const serverStats&)>& fn) const {
  core::MutexLock lock(mu_);
  for (const auto& [name, rec] : servers_) fn(name, rec);
}

boost::json::object ToJSON(const ServerSnapshot& s) {
  boost::json::object o;
  o["name"] = s.Name;
  o["active"] = s.Active;
  o["total"] = s.Total;
  o["failures"] = s.Failures;
  o["bytes_in"] = s.BytesIn;
  o["bytes_out"] = s.BytesOut;
  return o;
}

boost::json::value ToJSON(const Snapshot& snap) {
  boost::json::object obj;
  obj["uptime_secs"] = snap.UptimeSecs;
  obj["active"] = snap.Active;
  obj["total"] = snap.Total;
  obj["rejected"] = snap.Rejected;
  obj["unknown_host"] = snap.Unknown;
  if (snap.Servers.empty()) {
    obj["servers"] = nullptr;
  } else {
    boost::json::array servers;
    servers.reserve(snap.Servers.size());
    for (const ServerSnapshot& s : snap.Servers) servers.emplace_back(ToJSON(s));
    obj["servers"] = std::move(servers);
  }
  return obj;
}

}  // namespace corvane::proxy
