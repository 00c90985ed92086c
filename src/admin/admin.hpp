// The admin interface: the route table of the admin HTTP server with its token check,
// the JSON overview, the configuration endpoints, the metrics text and the dashboard
// page. It keeps no state: each request reads the configuration in force, the traffic
// counters, the health records and the history at that moment. With the configuration's
// access_log set it writes the access log's admin lines: "config saved" and "admin
// token refused".
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/http.hpp"
#include "admin/routes.hpp"
#include "proxy/players.hpp"
#include "sys/process_stats.hpp"
#include "wake/server_state.hpp"

namespace corvane::config {
class Manager;
struct Config;
}  // namespace corvane::config

namespace corvane::logging {
class Logger;
}  // namespace corvane::logging

namespace corvane::health {
class Tracker;
struct State;
}  // namespace corvane::health

namespace corvane::history {
class History;
}  // namespace corvane::history

namespace corvane::logging {
class Logger;
}  // namespace corvane::logging

namespace corvane::proxy {
class Proxy;
class Stats;
struct Snapshot;
}  // namespace corvane::proxy

namespace corvane::wake {
class Sleepers;
}

namespace corvane::admin {

// Built once at start; refers to the shared services, which must outlive it and every
// handler it builds, and owns none of them.
struct Admin {
  config::Manager& Cfg;       // the configuration in force; target of saves
  health::Tracker& Health;    // the health records
  proxy::Proxy& Proxy;        // its stats() are the traffic counters, and its unknownHosts()
  history::History& History;  // the traffic and health history, which the sampler fills
  // Set once the players' listener has closed for the drain; never cleared.
  const std::atomic<bool>& Draining;
  // The access log's admin lines, and the count of dropped lines on the metrics page.
  logging::Logger& Log;
  // As read from the environment, not trimmed. Empty: only the health routes answer.
  std::string Token;
  std::string_view Version;  // the build's, as -version prints it
  // The servers that sleep, for their states and starts; null when nothing sleeps.
  const wake::Sleepers* Sleepers = nullptr;

  // The route table: "GET /healthz" and "GET /readyz" (no token, for probes and
  // balancers); without a Token nothing else, so that every other path is 404. With
  // one, "GET /" (the page, no token), then with the token "GET /api/overview", "GET
  // /api/config", "PUT /api/config" and "GET /metrics". Only the PUT route reads a
  // body, and only once its token has been checked. Then, with the token too, "GET
  // /api/history" and "GET /api/unknown-hosts". Keeps a reference to this Admin.
  Router Handler() const;

  // The token check of a protected route: lets a request through only when its
  // Authorization header carries the token, as "Bearer <token>" or bare; otherwise
  // refuses it with 401 "unauthorized" and WWW-Authenticate, and with access_log set
  // writes WARN "admin token refused" with the client's remote, at most once a second
  // per client, the next line after a pause carrying suppressed=N. Looks at the headers
  // alone. The token's digest is taken here, once; every route that shares the check
  // shares its limit on lines.
  HeaderCheck auth() const;

  // OK ("ok") while the players' listener accepts, Service Unavailable ("draining")
  // once the drain has begun; plain text, as every health reply.
  Response readiness(const Request& req) const;
  // The servers of the configuration in force with their health and traffic, and the
  // traffic totals (overviewJSON).
  Response overview(const Request& req) const;
  // The configuration in force, defaults filled in, compact.
  Response getConfig(const Request& req) const;
  // Replaces the whole configuration with the request body: 400 with the read or parse
  // error, 500 with the save error, else the accepted record, logged as INFO "config
  // saved" with the client's remote and the number of servers when access_log is set
  // before or after the save. req and client must stay alive until the reply is given.
  boost::asio::awaitable<Response> putConfig(const Request& req, const Client& client,
                                             boost::system::error_code bodyError) const;
  // The counters and health gauges in the Prometheus text format 0.0.4 (metricsText),
  // followed, while the configuration in force sets extended_metrics, by the extended
  // group (extendedMetricsText, then the refusal families).
  Response metrics(const Request& req) const;
  // The traffic history of the totals and of every configured server, or of the one
  // that "?server=NAME" names (historyJSON); "?range=hour" or "?range=day" empties the
  // other range's lists.
  Response history(const Request& req) const;
  // The typed addresses that matched no server, most recent first (unknownHostsJSON).
  Response unknownHosts(const Request& req) const;
  // The players relayed now (playersJSON), of the server "?server=NAME" names when given.
  boost::asio::awaitable<Response> players(const Request& req) const;
};

// The overview document as compact JSON text: {"servers": [...], "totals": {...}}, one
// element per server of cfg in its order, holding the server's own members and, when
// present, "health" (its record in health), "stats" (its entry in traffic) and "state"
// (its entry in sleepers, for a server that sleeps); "totals" is traffic with its own
// server list written as null. Each element is written as it is made, into a text
// reserved for the whole with room for a final line feed.
std::string overviewJSON(const config::Config& cfg, proxy::Snapshot traffic, const std::vector<health::State>& health,
                         const std::vector<wake::SleeperView>& sleepers = {});

// The metrics text: the five global families, then five traffic lines per entry of
// traffic.Servers, then three health lines per record of health, in their orders.
std::string metricsText(const proxy::Snapshot& traffic, const std::vector<health::State>& health);

// What the extended group of the metrics page shows, read at one scrape.
struct ExtendedFacts {
  std::string_view Version;
  sys::ProcessStats Process;
  std::uint64_t LogLinesDropped = 0;
  bool LastReloadSucceeded = true;
  std::int64_t LastReloadUnixMillis = 0;
  bool Draining = false;
};

// The extended group's text, every family with HELP and TYPE lines as the Prometheus
// client libraries write them: corvane_build_info, the process_* families (each only
// when facts.Process has its figure), corvane_log_lines_dropped_total, the two
// corvane_config_last_reload_* gauges and corvane_draining.
std::string extendedMetricsText(const ExtendedFacts& facts);

// The extended group's refusal families, from the proxy's counters, appended to out.
void appendRefusals(std::string& out, const proxy::Stats& stats);

// The extended group's families of the servers that sleep, appended to out when there
// are any: corvane_server_state{server,state} (a sample per state, 1 for the current
// one) and corvane_server_starts_total{server,result} (ok, failed, timeout).
void appendSleepers(std::string& out, const std::vector<wake::SleeperView>& sleepers);

// {"players":[{"name","server","host","remote","since","bytes_in","bytes_out"}...]}:
// the players of server when given, else all, sorted by server, then name, in byte order
// (an unknown name, written null, first); since as RFC 3339 in UTC.
std::string playersJSON(std::vector<proxy::PlayerListing> players, const std::optional<std::string>& server);

// A Prometheus label value: backslash, double quote and line feed escaped as \\, \" and
// \n; every other byte copied.
std::string esc(std::string_view text);

// The dashboard reply: the page, unchanged, as text/html with its Content-Security-Policy.
Response page();

}  // namespace corvane::admin
