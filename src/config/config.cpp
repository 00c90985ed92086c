/*
 * Turns configuration text into a checked Config and turns records back into JSON. Parse drives
 * the way in: the text becomes a JSON value, decodeConfig fills the record through tables of
 * member names and lambdas, completeWithDefaults replaces empty or too small settings, and
 * validate stops at the first broken rule. A failing step hands its error to the caller, who then
 * gets no record. The ToJSON pair goes the other way and leaves out optional members that are
 * unset. Default texts for refusals, maintenance and starting are not stored in the record but
 * chosen when read.
 */
#include "config/config.hpp"

#include <algorithm>
#include <array>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "access/rules.hpp"
#include "core/host_port.hpp"
#include "core/quote.hpp"
#include "core/text.hpp"
#include "json/read.hpp"
#include "net/ip_range.hpp"

namespace corvane::config {

namespace {

// Seconds that completeWithDefaults puts in place of a value below 1, so a missing member, 0 and
// -3 all end up the same.
constexpr std::int64_t kDefaultHandshakeTimeoutSecs = 5;
constexpr std::int64_t kDefaultConnectTimeoutSecs = 3;
constexpr std::int64_t kDefaultProbeIntervalSecs = 10;

// Moves a decoded value into its field, or passes the decoder's error on and leaves the field as
// it was. It turns the Result of a json::To function into the Status that a table entry returns.
template <class T>
Status assign(T& field, Result<T> decoded) {
  if (!decoded) return decoded.error();
  field = std::move(decoded).value();
  return {};
}

// Each entry pairs a member name with a lambda that writes one field of s, held by reference, so
// the table must not outlive this call. A new member needs an entry here, a larger array size and
// a line in ToJSON, or Manager::saveNow would drop it.
Status decodeServer(const boost::json::value& v, Server& s) {
  const std::array<json::FieldSpec, 15> fields = {{
      {"name", [&](const auto& x) { return assign(s.Name, json::ToString(x, "name")); }},
      {"domains", [&](const auto& x) { return assign(s.Domains, json::ToStringList(x, "domains")); }},
      {"addresses", [&](const auto& x) { return assign(s.Addresses, json::ToStringList(x, "addresses")); }},
      {"send_proxy_protocol",
       [&](const auto& x) { return assign(s.SendProxyProtocol, json::ToBool(x, "send_proxy_protocol")); }},
      {"offline_motd", [&](const auto& x) { return assign(s.OfflineMOTD, json::ToString(x, "offline_motd")); }},
      {"max_connections", [&](const auto& x) { return assign(s.MaxConnections, json::ToInt64(x, "max_connections")); }},
      {"deny", [&](const auto& x) { return assign(s.Deny, json::ToStringList(x, "deny")); }},
      {"allow", [&](const auto& x) { return assign(s.Allow, json::ToStringList(x, "allow")); }},
      {"deny_message", [&](const auto& x) { return assign(s.DenyMessage, json::ToString(x, "deny_message")); }},
      {"maintenance", [&](const auto& x) { return assign(s.Maintenance, json::ToBool(x, "maintenance")); }},
      {"maintenance_message",
       [&](const auto& x) { return assign(s.MaintenanceMessage, json::ToString(x, "maintenance_message")); }},
      {"status_per_version",
       [&](const auto& x) { return assign(s.StatusPerVersion, json::ToBool(x, "status_per_version")); }},
      {"sleep_after_secs",
       [&](const auto& x) { return assign(s.SleepAfterSecs, json::ToInt64(x, "sleep_after_secs")); }},
      {"start_timeout_secs",
       [&](const auto& x) { return assign(s.StartTimeoutSecs, json::ToInt64(x, "start_timeout_secs")); }},
      {"starting_motd", [&](const auto& x) { return assign(s.StartingMOTD, json::ToString(x, "starting_motd")); }},
  }};
  return json::DecodeObject(v, fields, "servers");
}

// Fills a list aside and puts it in place only after every item has decoded, so an error leaves
// servers untouched. A null also leaves it untouched, while an empty list clears it.
Status decodeServers(const boost::json::value& v, std::vector<Server>& servers) {
  if (v.is_null()) return {};
  if (!v.is_array()) return Error(fmt::format("json: \"servers\" must be a list, not {}", json::KindName(v)));
  const boost::json::array& list = v.get_array();
  // A list replaces whatever the field held: it is never added to.
  std::vector<Server> decoded;
  decoded.reserve(list.size());
  for (const boost::json::value& item : list) {
    if (Status st = decodeServer(item, decoded.emplace_back()); !st) return st;
  }
  servers = std::move(decoded);
  return {};
}

Status decodeConfig(const boost::json::value& v, Config& c) {
  const std::array<json::FieldSpec, 16> fields = {{
      {"bind", [&](const auto& x) { return assign(c.Bind, json::ToString(x, "bind")); }},
      {"admin_bind", [&](const auto& x) { return assign(c.AdminBind, json::ToString(x, "admin_bind")); }},
      {"handshake_timeout_secs",
       [&](const auto& x) { return assign(c.HandshakeTimeoutSecs, json::ToInt64(x, "handshake_timeout_secs")); }},
      {"connect_timeout_secs",
       [&](const auto& x) { return assign(c.ConnectTimeoutSecs, json::ToInt64(x, "connect_timeout_secs")); }},
      {"probe_interval_secs",
       [&](const auto& x) { return assign(c.ProbeIntervalSecs, json::ToInt64(x, "probe_interval_secs")); }},
      {"max_conns_per_ip",
       [&](const auto& x) { return assign(c.MaxConnsPerIP, json::ToInt64(x, "max_conns_per_ip")); }},
      {"unknown_motd", [&](const auto& x) { return assign(c.UnknownMOTD, json::ToString(x, "unknown_motd")); }},
      {"servers", [&](const auto& x) { return decodeServers(x, c.Servers); }},
      {"conn_rate_per_ip",
       [&](const auto& x) { return assign(c.ConnRatePerIP, json::ToInt64(x, "conn_rate_per_ip")); }},
      {"ipv6_prefix_len", [&](const auto& x) { return assign(c.IPv6PrefixLen, json::ToInt64(x, "ipv6_prefix_len")); }},
      {"trusted_proxies",
       [&](const auto& x) { return assign(c.TrustedProxies, json::ToStringList(x, "trusted_proxies")); }},
      {"shutdown_grace_secs",
       [&](const auto& x) { return assign(c.ShutdownGraceSecs, json::ToInt64(x, "shutdown_grace_secs")); }},
      {"access_log", [&](const auto& x) { return assign(c.AccessLog, json::ToBool(x, "access_log")); }},
      {"extended_metrics",
       [&](const auto& x) { return assign(c.ExtendedMetrics, json::ToBool(x, "extended_metrics")); }},
      {"deny", [&](const auto& x) { return assign(c.Deny, json::ToStringList(x, "deny")); }},
      {"deny_message", [&](const auto& x) { return assign(c.DenyMessage, json::ToString(x, "deny_message")); }},
  }};
  return json::DecodeObject(v, fields);
}

// Stores these defaults in the record, so ToJSON writes them out, unlike a Server's messages and
// start timeout, which are filled in at use. MaxConnsPerIP and AdminBind stay as read, even when 0
// or empty.
void completeWithDefaults(Config& c) {
  if (c.Bind.empty()) c.Bind = kDefaultBind;
  if (c.HandshakeTimeoutSecs < 1) c.HandshakeTimeoutSecs = kDefaultHandshakeTimeoutSecs;
  if (c.ConnectTimeoutSecs < 1) c.ConnectTimeoutSecs = kDefaultConnectTimeoutSecs;
  if (c.ProbeIntervalSecs < 1) c.ProbeIntervalSecs = kDefaultProbeIntervalSecs;
  if (c.UnknownMOTD.empty()) c.UnknownMOTD = kDefaultUnknownMOTD;
}

// An exact name, or "*." and a suffix; a star anywhere else is refused.
bool validDomain(std::string_view domain) {
  if (core::TrimSpace(domain).empty()) return false;
  // Only one leading star label is taken off before the search: *.example.com leaves example.com
  // and passes, while *.*.com leaves *.com and is refused, as is play*.example.com.
  if (domain.starts_with("*.")) domain.remove_prefix(2);
  return domain.find('*') == std::string_view::npos;
}

// The first entry of a rule list that is neither a player name nor an address or range.
const std::string* badRuleEntry(const std::vector<std::string>& entries) {
  for (const std::string& entry : entries) {
    // The result points into entries, so it holds only while that list lives unchanged. An empty
    // list gives nullptr, which means that nothing is wrong.
    if (!access::ClassifyEntry(entry)) return &entry;
  }
  return nullptr;
}

constexpr std::string_view kBadRuleEntry = "is not a player name, an address or an address range";

// A name the wake command takes as one word that is no option: letters, digits, ".",
// "_" and "-", not starting with "-".
bool passableToProgram(std::string_view name) {
  if (name.empty() || name.front() == '-') return false;
  for (const char c : name) {
    // These comparisons do not depend on the locale, as std::isalpha would, and the bytes of a
    // non-ASCII letter fail them. So lobby-1 passes, "my lobby" fails at the space, and -lobby has
    // already failed at its first character.
    const bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    const bool digit = c >= '0' && c <= '9';
    if (!letter && !digit && c != '.' && c != '_' && c != '-') return false;
  }
  return true;
}

boost::json::array stringArray(const std::vector<std::string>& items) {
  boost::json::array out;
  out.reserve(items.size());
  for (const std::string& item : items) out.emplace_back(item);
  return out;
}

}  // namespace

Status Config::validate(const Offers& offers) const {
  std::unordered_set<std::string_view> names;
  for (std::size_t i = 0; i < Servers.size(); ++i) {
    const Server& s = Servers[i];
    // Without a name there is nothing to quote, so the message counts from 1: the entry at index 2
    // is reported as server 3. The later messages use the name, which is why this check comes
    // first.
    if (s.Name.empty()) return Error(fmt::format("server {} has no name. Give every server a name", i + 1));
    if (!names.insert(s.Name).second) {
      return Error(fmt::format("two servers are named {}. Names must be different", core::Quote(s.Name)));
    }
    const std::string name = core::Quote(s.Name);
    if (s.Domains.empty()) return Error(fmt::format("server {} has no addresses for players. Add at least one", name));
    if (s.Addresses.empty()) {
      return Error(fmt::format("server {} has no backend address. Add at least one as host:port", name));
    }
    for (const std::string& address : s.Addresses) {
      if (Result<core::HostPort> split = core::SplitHostPort(address); !split) {
        return Error(fmt::format("server {}: backend address {} is not host:port ({})", name, core::Quote(address),
                                 split.error().text()));
      }
    }
    for (const std::string& domain : s.Domains) {
      if (!validDomain(domain)) {
        return Error(fmt::format(
            "server {}: {} is not a valid address for players. Use a name like play.example.com or *.example.com", name,
            core::Quote(domain)));
      }
    }
  }
  // 0 passes as the unset value, which IPv6Prefix reads as 128; -1 and 129 are refused. These
  // bounds also keep the cast to int in IPv6Prefix from cutting the value short.
  if (IPv6PrefixLen < 0 || IPv6PrefixLen > 128) {
    return Error(fmt::format("ipv6_prefix_len {} is not between 1 and 128", IPv6PrefixLen));
  }
  for (const std::string& entry : TrustedProxies) {
    if (!net::ParseIpRange(entry)) {
      return Error(fmt::format("trusted_proxies entry {} is not an address or address range", core::Quote(entry)));
    }
  }
  if (const std::string* bad = badRuleEntry(Deny)) {
    return Error(fmt::format("deny entry {} {}", core::Quote(*bad), kBadRuleEntry));
  }
  // A second pass over the servers, so a bad entry here is reported only once the checks above
  // have passed for the whole record. Within one server deny comes before allow, and member
  // carries the list's name into the message.
  for (const Server& s : Servers) {
    for (const auto& [list, member] : {std::pair{&s.Deny, "deny"}, std::pair{&s.Allow, "allow"}}) {
      if (const std::string* bad = badRuleEntry(*list)) {
        return Error(
            fmt::format("server {}: {} entry {} {}", core::Quote(s.Name), member, core::Quote(*bad), kBadRuleEntry));
      }
    }
  }
  for (const Server& s : Servers) {
    if (!s.sleeps()) continue;
    // Asked before the wake command, since giving -wake-command would not help on a system that
    // cannot run it. A configuration in which no server sleeps gets past this loop whatever offers
    // holds.
    if (!offers.runsPrograms) return Error("sleep_after_secs is not supported on this system");
    if (!offers.wakeCommand) {
      return Error(fmt::format("server {} sets sleep_after_secs but no -wake-command was given", core::Quote(s.Name)));
    }
    if (!passableToProgram(s.Name)) {
      return Error(fmt::format("server {} sets sleep_after_secs but its name cannot be passed to the wake command",
                               core::Quote(s.Name)));
    }
  }
  return {};
}

// The view points into MaintenanceMessage or at a constant, so the caller must keep the record
// alive and unchanged while using it. The same holds for startingMessage and both denyMessage
// overloads.
std::string_view Server::maintenanceMessage() const {
  return MaintenanceMessage.empty() ? kDefaultMaintenanceMessage : std::string_view(MaintenanceMessage);
}

std::string_view Server::startingMessage() const {
  return StartingMOTD.empty() ? kDefaultStartingMessage : std::string_view(StartingMOTD);
}

// 0 and -5 give the default of 120 seconds, and 45 gives 45. Anything above kMaxDurationSecs,
// which is 2^30 or 1073741824, is cut to it, the same limit that Config::durationOf applies.
std::chrono::seconds Server::StartTimeout() const {
  if (StartTimeoutSecs <= 0) return kDefaultStartTimeout;
  return std::chrono::seconds(std::min(StartTimeoutSecs, Config::kMaxDurationSecs));
}

std::string_view Config::denyMessage() const {
  return DenyMessage.empty() ? kDefaultDenyMessage : std::string_view(DenyMessage);
}

std::string_view Config::denyMessage(const Server& server) const {
  return server.DenyMessage.empty() ? denyMessage() : std::string_view(server.DenyMessage);
}

Result<Config> Parse(std::string_view bytes, const Offers& offers) {
  Result<boost::json::value> doc = json::ParseFirst(bytes);
  if (!doc) return doc.error();
  Config cfg;
  if (Status st = decodeConfig(*doc, cfg); !st) return st.error();
  completeWithDefaults(cfg);
  if (Status st = cfg.validate(offers); !st) return st.error();
  return cfg;
}

// Boost.JSON objects keep insertion order, so the order of these lines is the order of the members
// in the saved file. The name, domains and addresses members are written even when empty.
boost::json::object ToJSON(const Server& s) {
  boost::json::object o;
  o["name"] = s.Name;
  o["domains"] = stringArray(s.Domains);
  o["addresses"] = stringArray(s.Addresses);
  if (s.SendProxyProtocol) o["send_proxy_protocol"] = true;
  if (!s.OfflineMOTD.empty()) o["offline_motd"] = s.OfflineMOTD;
  if (s.MaxConnections != 0) o["max_connections"] = s.MaxConnections;
  if (!s.Deny.empty()) o["deny"] = stringArray(s.Deny);
  if (!s.Allow.empty()) o["allow"] = stringArray(s.Allow);
  if (!s.DenyMessage.empty()) o["deny_message"] = s.DenyMessage;
  if (s.Maintenance) o["maintenance"] = true;
  if (!s.MaintenanceMessage.empty()) o["maintenance_message"] = s.MaintenanceMessage;
  if (s.StatusPerVersion) o["status_per_version"] = true;
  if (s.SleepAfterSecs != 0) o["sleep_after_secs"] = s.SleepAfterSecs;
  if (s.StartTimeoutSecs != 0) o["start_timeout_secs"] = s.StartTimeoutSecs;
  if (!s.StartingMOTD.empty()) o["starting_motd"] = s.StartingMOTD;
  return o;
}

// The server list is built first with the overload above and moved in at its turn, so the member
// order stays that of the assignments to o.
boost::json::value ToJSON(const Config& cfg) {
  boost::json::array servers;
  servers.reserve(cfg.Servers.size());
  for (const Server& s : cfg.Servers) servers.emplace_back(ToJSON(s));
  boost::json::object o;
  o["bind"] = cfg.Bind;
  o["admin_bind"] = cfg.AdminBind;
  o["handshake_timeout_secs"] = cfg.HandshakeTimeoutSecs;
  o["connect_timeout_secs"] = cfg.ConnectTimeoutSecs;
  o["probe_interval_secs"] = cfg.ProbeIntervalSecs;
  o["max_conns_per_ip"] = cfg.MaxConnsPerIP;
  o["unknown_motd"] = cfg.UnknownMOTD;
  o["servers"] = std::move(servers);
  if (cfg.ConnRatePerIP != 0) o["conn_rate_per_ip"] = cfg.ConnRatePerIP;
  if (cfg.IPv6PrefixLen != 0) o["ipv6_prefix_len"] = cfg.IPv6PrefixLen;
  if (!cfg.TrustedProxies.empty()) o["trusted_proxies"] = stringArray(cfg.TrustedProxies);
  // Tested with > 0, not != 0 as above: a negative value is left out and loads back as 0, and
  // ShutdownGrace gives zero seconds for both.
  if (cfg.ShutdownGraceSecs > 0) o["shutdown_grace_secs"] = cfg.ShutdownGraceSecs;
  if (cfg.AccessLog) o["access_log"] = true;
  if (cfg.ExtendedMetrics) o["extended_metrics"] = true;
  if (!cfg.Deny.empty()) o["deny"] = stringArray(cfg.Deny);
  if (!cfg.DenyMessage.empty()) o["deny_message"] = cfg.DenyMessage;
  return o;
}

}  // namespace corvane::config
