// The configuration record, its strict parsing with defaults and checks, and the
// Manager that holds the record in force.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/json/value.hpp>

#include "base/result.hpp"

namespace corvane::base {
class Logger;
class ShutdownSignal;
}  // namespace corvane::base

namespace corvane::config {

// One named backend server.
struct Server {
  std::string Name;                  // "name"
  std::vector<std::string> Domains;  // "domains": exact names or "*.suffix"
  std::vector<std::string> Addresses;  // "addresses": host:port, tried in order
  bool SendProxyProtocol = false;    // "send_proxy_protocol", written only when true
  std::string OfflineMOTD;           // "offline_motd", written only when not empty
  std::int64_t MaxConnections = 0;   // "max_connections", written only when not 0

  bool operator==(const Server&) const = default;
};

// The whole configuration. Published records are never modified; they are shared
// immutable values (see Manager::Current).
struct Config {
  std::string Bind;                     // "bind"
  std::string AdminBind;                // "admin_bind"
  std::int64_t HandshakeTimeoutSecs = 0;  // "handshake_timeout_secs"
  std::int64_t ConnectTimeoutSecs = 0;  // "connect_timeout_secs"
  std::int64_t ProbeIntervalSecs = 0;   // "probe_interval_secs"
  std::int64_t MaxConnsPerIP = 0;       // "max_conns_per_ip"
  std::string UnknownMOTD;              // "unknown_motd"
  std::vector<Server> Servers;          // "servers"
  // New connections a second per player address, a token bucket with a burst of twice
  // as many; 0 or less means no limit. "conn_rate_per_ip", written only when not 0.
  std::int64_t ConnRatePerIP = 0;
  // The prefix length by which IPv6 players are grouped for the per-address limits; 0
  // stands for 128, one group per address. "ipv6_prefix_len", written only when not 0.
  std::int64_t IPv6PrefixLen = 0;

  // The time settings as durations. Values beyond kMaxDurationSecs (about 31 years) are
  // taken as that much: larger ones would overflow the clocks' nanosecond counts, even
  // tripled for the age of a cached status, and turn into negative, instant time-outs.
  std::chrono::seconds HandshakeTimeout() const { return durationOf(HandshakeTimeoutSecs); }
  std::chrono::seconds ConnectTimeout() const { return durationOf(ConnectTimeoutSecs); }
  std::chrono::seconds ProbeInterval() const { return durationOf(ProbeIntervalSecs); }

  static constexpr std::int64_t kMaxDurationSecs = std::int64_t{1} << 30;

  // IPv6PrefixLen with 0 taken as 128; a validated record gives 1 to 128.
  int IPv6Prefix() const { return IPv6PrefixLen == 0 ? 128 : static_cast<int>(IPv6PrefixLen); }

  // The server checks, in list order, stopping at the first failure; then the range of
  // ipv6_prefix_len.
  Status validate() const;

  bool operator==(const Config&) const = default;

 private:
  static std::chrono::seconds durationOf(std::int64_t secs) {
    return std::chrono::seconds(secs < kMaxDurationSecs ? secs : kMaxDurationSecs);
  }
};

using ConfigPtr = std::shared_ptr<const Config>;

inline constexpr std::string_view kDefaultBind = ":25565";
inline constexpr std::string_view kDefaultUnknownMOTD = "\u00a7cUnknown server";

// Decodes one configuration strictly, fills in the defaults and validates it.
Result<Config> Parse(std::string_view bytes);

// The JSON form of a configuration: every Config member always but conn_rate_per_ip and
// ipv6_prefix_len, which come last and only when not 0; Server members
// send_proxy_protocol, offline_motd and max_connections only when set.
boost::json::value ToJson(const Config& cfg);

// Holds the configuration in force and the change subscribers, and changes the record in
// force while the process runs: from the file, polled by Watch, or by Save.
class Manager {
 public:
  using Subscriber = std::function<void(const ConfigPtr&)>;

  // Reads and parses the file at path. A read failure is returned as is (its text names
  // the path); a parse failure as "<path>: <message>" with the parse error as cause.
  static Result<std::unique_ptr<Manager>> New(std::string path, base::Logger& logger);

  // The record in force: one atomic load, never null.
  ConfigPtr Current() const { return cur_.load(std::memory_order_acquire); }

  // Adds a subscriber, called with each later record in force (not the current one),
  // after it has become current, in registration order.
  void OnChange(Subscriber fn);

  // Polls the file every two seconds, the first time two seconds after the start, on the
  // calling coroutine's executor (which must not run it on two threads at once), until
  // shutdown fires. Never throws for a bad file: each poll is reloadIfChanged.
  boost::asio::awaitable<void> Watch(base::ShutdownSignal& shutdown);

  // Validates cfg as Parse reads its JSON form, writes the record Parse gives back (the
  // defaults filled in) to the file atomically, indented with one final line feed (a
  // temporary file in the same directory, renamed over the file), then puts that record
  // in force. Returns after every subscriber has run. Fails, leaving
  // the file and the record in force as they were and no temporary file behind, with the
  // validation message (no path in front), or the creation, write, close or rename error.
  // Writes no log line. Saves are not serialised against each other or against polls.
  Status Save(const Config& cfg);

  // Internal, public for tests: one poll of the file. Does nothing unless the file's
  // bytes differ from those last taken into account; then logs a rejected content once
  // and keeps the record in force, or puts the new record in force and logs it.
  void reloadIfChanged();

  // Internal: puts cfg in force. Stores raw (the file bytes cfg was read from, or that a
  // save wrote) as the bytes last taken into account, publishes cfg, then calls the
  // subscribers registered so far on the calling thread, outside the lock, returning
  // after the last one. cfg must be non-null and come from Parse. Overlapping calls are
  // not ordered against each other.
  void apply(std::string raw, ConfigPtr cfg);

  const std::string& path() const { return path_; }

 private:
  Manager(std::string path, std::string raw, base::Logger& logger, ConfigPtr cfg);

  std::string path_;
  std::atomic<ConfigPtr> cur_;
  std::mutex mu_;           // guards raw_ and subs_; never held during I/O or calls out
  std::string raw_;         // the file bytes last taken into account, accepted or rejected
  std::vector<Subscriber> subs_;
  base::Logger& log_;
};

// Like Manager::New; the spelling the rest of the program uses.
inline Result<std::unique_ptr<Manager>> NewManager(std::string path, base::Logger& logger) {
  return Manager::New(std::move(path), logger);
}

}  // namespace corvane::config
