// Why a player connection was refused, as the proxy counts refusals and the access log
// names them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvane::proxy {

// The reasons, in the order of the counters that Stats keeps for them.
enum class RefusalReason : std::uint8_t {
  UnknownHost,   // the typed address matched no server
  Full,          // the server has max_connections relays or dials already
  Offline,       // no backend address of the server answered
  PerIPLimit,    // the player's address holds max_conns_per_ip connections already
  RateLimit,     // the player's address has used up conn_rate_per_ip
  BadHandshake,  // bytes came that are no handshake (a legacy ping among them)
  Timeout,       // no whole handshake within handshake_timeout_secs
  Denied,        // an access rule refused the player
  Maintenance,   // the server is under maintenance
  Starting,      // the server was being started and was not up in time for the player
};

inline constexpr std::size_t kRefusalReasons = 10;

// The reason's name in log lines and metric labels: "unknown_host", "full", "offline",
// "per_ip_limit", "rate_limit", "bad_handshake", "timeout", "denied", "maintenance",
// "starting".
std::string_view RefusalReasonName(RefusalReason reason) noexcept;

// A count per reason, indexed by the reason's value.
using RefusalCounts = std::array<std::int64_t, kRefusalReasons>;

}  // namespace corvane::proxy
