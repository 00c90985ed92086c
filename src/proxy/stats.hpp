// Traffic counters of the proxy: process-wide totals and one record per server name.
#pragma once

#include <array>
#include <atomic>
#include <cassert>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/mutex.hpp"
#include "core/text_map.hpp"
#include "proxy/live_bytes.hpp"
#include "proxy/refusal.hpp"

namespace corvane::proxy {

// The counters of one server name. The relay changes them with relaxed atomic
// additions; there are no setters.
struct serverStats {
  std::atomic<std::int64_t> active{0};    // relays to this server in progress
  std::atomic<std::int64_t> total{0};     // connections routed to this server
  std::atomic<std::int64_t> failures{0};  // routed connections with no reachable backend
  std::atomic<std::int64_t> bytesIn{0};   // bytes copied from players to the backends
  std::atomic<std::int64_t> bytesOut{0};  // bytes copied from the backends to players
  // The same bytes counted as they move, open relays included, for the history; not
  // part of any snapshot.
  LiveBytes live;
  // The places max_connections bounds: the relays in progress and the connections that
  // hold a reservation while their backend is dialled. One count, so that a claim is
  // one compare-and-swap (ServerPlace); the reservations alone are places - active.
  std::atomic<std::int64_t> places{0};
};

struct ServerSnapshot {
  std::string Name;
  std::int64_t Active = 0;
  std::int64_t Total = 0;
  std::int64_t Failures = 0;
  std::int64_t BytesIn = 0;
  std::int64_t BytesOut = 0;

  bool operator==(const ServerSnapshot&) const = default;
};

// A copy of every counter at about one moment. The values are read one by one while
// relays run, so they need not be consistent with each other.
struct Snapshot {
  std::int64_t UptimeSecs = 0;  // whole seconds since Stats::Started, truncated
  std::int64_t Active = 0;
  std::int64_t Total = 0;
  std::int64_t Rejected = 0;
  std::int64_t Unknown = 0;
  std::vector<ServerSnapshot> Servers;  // sorted by name, byte-wise

  bool operator==(const Snapshot&) const = default;
};

// The proxy's traffic counters, created once with the proxy and never reset.
//
// The totals are public atomics changed directly by the relay, e.g.
// `stats.total.fetch_add(1, std::memory_order_relaxed)`. Per-server records are made on
// first use and never removed, so a name that leaves the configuration keeps its final
// counts, and one that comes back continues from them.
class Stats {
 public:
  using SystemTime = std::chrono::system_clock::time_point;
  using SteadyTime = std::chrono::steady_clock::time_point;

  // Started now.
  Stats();
  // Started at the given moment, read from both clocks: the wall-clock time is what is
  // shown, the steady reading is the origin of the uptime. The seam through which a test
  // sets the start and, with Snapshot(now), the uptime.
  Stats(SystemTime started, SteadyTime startedSteady);

  Stats(const Stats&) = delete;
  Stats& operator=(const Stats&) = delete;

  // The record of a server name, created zeroed on first request. The reference stays
  // valid for the life of this Stats. Takes the lock for the map lookup only.
  serverStats& server(std::string_view name);

  // All counters, with the uptime measured up to now (or up to the given steady reading).
  proxy::Snapshot Snapshot() const;
  proxy::Snapshot Snapshot(SteadyTime now) const;

  // Calls fn(name, record) for every record, in no particular order, under the lock
  // that guards the map: fn must be quick and must not call back into this Stats.
  void forEachServer(const std::function<void(std::string_view, const serverStats&)>& fn) const;

  const SystemTime Started;  // when the proxy service was created

  std::atomic<std::int64_t> active{0};    // relays in progress, over all servers
  std::atomic<std::int64_t> total{0};     // player connections accepted
  std::atomic<std::int64_t> rejected{0};  // refused by the per-address limit or a full server
  std::atomic<std::int64_t> unknown{0};   // typed address matched no server
  // Connections accepted that have not ended, relays among them (OpenConnection): what
  // a graceful stop waits for. One count from the accept to the end, so that one load
  // sees every connection, also one that becomes a relay at that moment.
  std::atomic<std::int64_t> open{0};

  // Counts a refused player connection under its reason. The refusals are counted apart
  // from the totals above, which keep their own rules.
  void countRefusal(RefusalReason reason) noexcept {
    refusals_[static_cast<std::size_t>(reason)].fetch_add(1, std::memory_order_relaxed);
  }
  // The refusals so far, per reason (indexed by RefusalReason); read one by one.
  RefusalCounts refusals() const noexcept;

 private:
  const SteadyTime startedSteady_;
  mutable core::Mutex mu_;  // guards the map, not the counters inside its records
  // Nodes of an unordered_map never move, so references to the records stay valid as
  // the map grows.
  core::TextMap<serverStats> servers_ GUARDED_BY(mu_);
  std::array<std::atomic<std::int64_t>, kRefusalReasons> refusals_{};
};

// One connection counted in Stats::open from its accept until it ends, the relay it
// becomes included; movable, so that it can follow the connection from the accept loop
// to its handler and on to the relay. A default one counts nothing.
class OpenConnection {
 public:
  OpenConnection() = default;
  // Takes over one count that the accept loop already added to `open` (it counts a
  // whole burst of connections with one addition).
  static OpenConnection Adopt(std::atomic<std::int64_t>& open) noexcept { return OpenConnection(open); }
  OpenConnection(OpenConnection&& other) noexcept : open_(std::exchange(other.open_, nullptr)) {}
  OpenConnection& operator=(OpenConnection&&) = delete;
  ~OpenConnection() {
    if (open_ != nullptr) open_->fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  explicit OpenConnection(std::atomic<std::int64_t>& open) noexcept : open_(&open) {}

  std::atomic<std::int64_t>* open_ = nullptr;
};

// A place on a server, held from the full check to the end of the connection's relay,
// so that logins dialled at the same time cannot pass max_connections together; given
// back when the guard goes, unless an ActiveRelay took it over. Movable. A default one
// holds nothing.
class ServerPlace {
 public:
  ServerPlace() = default;
  // A place on `server` when fewer than `limit` are taken, else one that holds nothing.
  // With a limit of 0 or less every claim gets a place, which is still counted.
  static ServerPlace Claim(serverStats& server, std::int64_t limit) noexcept;
  // Whether a claim with `limit` would fail now; a look only, which reserves nothing.
  static bool Full(const serverStats& server, std::int64_t limit) noexcept {
    return limit > 0 && server.places.load(std::memory_order_relaxed) >= limit;
  }

  ServerPlace(ServerPlace&& other) noexcept : server_(std::exchange(other.server_, nullptr)) {}
  ServerPlace& operator=(ServerPlace&& other) noexcept {
    if (this != &other) {
      reset();
      server_ = std::exchange(other.server_, nullptr);
    }
    return *this;
  }
  ~ServerPlace() { reset(); }

  bool holds() const noexcept { return server_ != nullptr; }
  // Gives the place back now.
  void reset() noexcept {
    if (server_ != nullptr) std::exchange(server_, nullptr)->places.fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  friend class ActiveRelay;
  explicit ServerPlace(serverStats& server) noexcept : server_(&server) {}

  serverStats* server_ = nullptr;
};

// Counts a relay as active, overall and for its server, for as long as it lives, in the
// place its connection reserved, and keeps the connection's open count; movable. A
// default one counts nothing.
class ActiveRelay {
 public:
  ActiveRelay() = default;
  // The hand-over: the connection's place becomes the relay's, never free in between,
  // and its open count goes on with the relay, falling only after the active counts.
  ActiveRelay(std::atomic<std::int64_t>& all, ServerPlace place, OpenConnection open) noexcept
      : all_(&all), server_(std::exchange(place.server_, nullptr)), open_(std::move(open)) {
    assert(server_ != nullptr);
    all_->fetch_add(1, std::memory_order_relaxed);
    server_->active.fetch_add(1, std::memory_order_relaxed);
  }
  ActiveRelay(ActiveRelay&& other) noexcept
      : all_(std::exchange(other.all_, nullptr)),
        server_(std::exchange(other.server_, nullptr)),
        open_(std::move(other.open_)) {}
  ActiveRelay& operator=(ActiveRelay&&) = delete;
  ~ActiveRelay() {
    if (all_ == nullptr) return;
    all_->fetch_sub(1, std::memory_order_relaxed);
    server_->active.fetch_sub(1, std::memory_order_relaxed);
    server_->places.fetch_sub(1, std::memory_order_relaxed);
  }

 private:
  std::atomic<std::int64_t>* all_ = nullptr;
  serverStats* server_ = nullptr;
  OpenConnection open_;
};

// The JSON form: {"uptime_secs","active","total","rejected","unknown_host","servers"}
// with each server as {"name","active","total","failures","bytes_in","bytes_out"}, in
// that order; an empty server list is written as null.
boost::json::value ToJSON(const Snapshot& snap);

// One entry of a snapshot's server list, as ToJSON(Snapshot) lists it.
boost::json::object ToJSON(const ServerSnapshot& server);

}  // namespace corvane::proxy
