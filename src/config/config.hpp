// The configuration record and its strict parsing with defaults and checks. The
// Manager that holds the record in force is in config/manager.hpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "core/result.hpp"

namespace corvane::config {

// One named backend server.
struct Server {
  std::string Name;                    // "name"
  std::vector<std::string> Domains;    // "domains": exact names or "*.suffix"
  std::vector<std::string> Addresses;  // "addresses": host:port, tried in order
  bool SendProxyProtocol = false;      // "send_proxy_protocol", written only when true
  std::string OfflineMOTD;             // "offline_motd", written only when not empty
  std::int64_t MaxConnections = 0;     // "max_connections", written only when not 0
  // Players refused on this server: names, addresses, address ranges. "deny", written
  // only when not empty.
  std::vector<std::string> Deny;
  // When not empty, only the players matching an entry may log in. "allow", written
  // only when not empty.
  std::vector<std::string> Allow;
  // The refusal of Deny and Allow; empty: the top level's. "deny_message", written only
  // when not empty.
  std::string DenyMessage;
  // Closed for maintenance: pings show MaintenanceMessage, logins are refused but for
  // players matching Allow. "maintenance", written only when true.
  bool Maintenance = false;
  std::string MaintenanceMessage;  // "maintenance_message", written only when not empty
  // Pings announcing another protocol version than the probe's are answered with the
  // backend's answer to that version. "status_per_version", written only when true.
  bool StatusPerVersion = false;
  // Stopped through the wake command after this long with no player, and started again
  // when one joins; 0 or less: never. "sleep_after_secs", written only when not 0.
  std::int64_t SleepAfterSecs = 0;
  // How long a start may take before it counts as failed; 0 or less: the default.
  // "start_timeout_secs", written only when not 0.
  std::int64_t StartTimeoutSecs = 0;
  // What players see while the server starts. "starting_motd", written only when not
  // empty.
  std::string StartingMOTD;

  // The messages and times with their defaults, applied at use so that a file without
  // them saves as it was.
  std::string_view maintenanceMessage() const;
  std::string_view startingMessage() const;
  std::chrono::seconds StartTimeout() const;
  // Whether the server is stopped when idle and started on a join.
  bool sleeps() const { return SleepAfterSecs > 0; }

  bool operator==(const Server&) const = default;
};

// What the running process offers that a configuration may ask for. The configuration,
// which the admin API can replace, never names a program: the wake command comes from
// the command line alone, and a record asking for servers that sleep is refused when
// there is none.
struct Offers {
  bool runsPrograms = false;  // this system can run the wake command
  bool wakeCommand = false;   // -wake-command was given
};

// The whole configuration. Published records are never modified; they are shared
// immutable values (see Manager::Current in config/manager.hpp).
struct Config {
  std::string Bind;                       // "bind"
  std::string AdminBind;                  // "admin_bind"
  std::int64_t HandshakeTimeoutSecs = 0;  // "handshake_timeout_secs"
  std::int64_t ConnectTimeoutSecs = 0;    // "connect_timeout_secs"
  std::int64_t ProbeIntervalSecs = 0;     // "probe_interval_secs"
  std::int64_t MaxConnsPerIP = 0;         // "max_conns_per_ip"
  std::string UnknownMOTD;                // "unknown_motd"
  std::vector<Server> Servers;            // "servers"
  // New connections a second per player address, a token bucket with a burst of twice
  // as many; 0 or less means no limit. "conn_rate_per_ip", written only when not 0.
  std::int64_t ConnRatePerIP = 0;
  // The prefix length by which IPv6 players are grouped for the per-address limits; 0
  // stands for 128, one group per address. "ipv6_prefix_len", written only when not 0.
  std::int64_t IPv6PrefixLen = 0;
  // Peers (addresses or CIDR ranges) whose connections begin with a PROXY protocol
  // header naming the real player; empty, nobody is believed. "trusted_proxies",
  // written only when not empty.
  std::vector<std::string> TrustedProxies;
  // How long a stop request lets running relays, and the connections accepted before it
  // that are not relays yet, go on after the players' listener has closed; 0 or less
  // ends at once. "shutdown_grace_secs", written only when above 0.
  std::int64_t ShutdownGraceSecs = 0;
  // One INFO line for each relay's end and each refusal of a player, and for the admin
  // API's saves and refused tokens. "access_log", written only when true.
  bool AccessLog = false;
  // Whether the metrics page adds its extended group (the build, the process, the
  // logger, the reloads and the drain) after the traffic and health lines.
  // "extended_metrics", written only when true.
  bool ExtendedMetrics = false;
  // Players refused on every server and for unknown hosts: names, addresses, address
  // ranges. "deny", written only when not empty.
  std::vector<std::string> Deny;
  // The refusal of Deny, and of a server's rules that have no message of their own.
  // "deny_message", written only when not empty.
  std::string DenyMessage;

  // The time settings as durations. Values beyond kMaxDurationSecs (about 31 years) are
  // taken as that much: larger ones would overflow the clocks' nanosecond counts, even
  // tripled for the age of a cached status, and turn into negative, instant time-outs.
  std::chrono::seconds HandshakeTimeout() const { return durationOf(HandshakeTimeoutSecs); }
  std::chrono::seconds ConnectTimeout() const { return durationOf(ConnectTimeoutSecs); }
  std::chrono::seconds ProbeInterval() const { return durationOf(ProbeIntervalSecs); }
  std::chrono::seconds ShutdownGrace() const { return durationOf(ShutdownGraceSecs < 0 ? 0 : ShutdownGraceSecs); }

  static constexpr std::int64_t kMaxDurationSecs = std::int64_t{1} << 30;

  // IPv6PrefixLen with 0 taken as 128; a validated record gives 1 to 128.
  int IPv6Prefix() const { return IPv6PrefixLen == 0 ? 128 : static_cast<int>(IPv6PrefixLen); }

  // The server checks, in list order, stopping at the first failure; then the range of
  // ipv6_prefix_len; then each trusted_proxies entry; then each deny entry, and each
  // server's deny and allow entries; then, for each server that sleeps, whether offers
  // let it and its name can be passed to the wake command.
  Status validate(const Offers& offers = {}) const;

  // The message of the top-level deny, and of a server's own rules: the server's
  // message, else the top level's, else the default.
  std::string_view denyMessage() const;
  std::string_view denyMessage(const Server& server) const;

  bool operator==(const Config&) const = default;

 private:
  static std::chrono::seconds durationOf(std::int64_t secs) {
    return std::chrono::seconds(secs < kMaxDurationSecs ? secs : kMaxDurationSecs);
  }
};

using ConfigPtr = std::shared_ptr<const Config>;

inline constexpr std::string_view kDefaultBind = ":25565";
inline constexpr std::string_view kDefaultUnknownMOTD = "\u00a7cUnknown server";
inline constexpr std::string_view kDefaultDenyMessage = "\u00a7cYou are not allowed on this server";
inline constexpr std::string_view kDefaultMaintenanceMessage = "\u00a7eThis server is under maintenance";
inline constexpr std::string_view kDefaultStartingMessage = "\u00a7eStarting\u2026 join again in a moment";
inline constexpr std::chrono::seconds kDefaultStartTimeout{120};

// Decodes one configuration strictly, fills in the defaults and validates it against
// what the process offers.
Result<Config> Parse(std::string_view bytes, const Offers& offers = {});

// The JSON form of a configuration: every Config member always but conn_rate_per_ip and
// ipv6_prefix_len, which come last and only when not 0, then trusted_proxies when not
// empty, shutdown_grace_secs when above 0, access_log and extended_metrics when true,
// deny and deny_message when not empty; Server members send_proxy_protocol,
// offline_motd, max_connections, deny, allow, deny_message, maintenance,
// maintenance_message, status_per_version, sleep_after_secs, start_timeout_secs and
// starting_motd only when set.
boost::json::value ToJSON(const Config& cfg);

// One server as the JSON form of a configuration lists it.
boost::json::object ToJSON(const Server& server);

}  // namespace corvane::config
