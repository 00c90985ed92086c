// The metrics page: traffic counters and health gauges in the Prometheus text format,
// and the extended group an operator alerts on.
#include <atomic>
#include <cstddef>
#include <iterator>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "admin/admin.hpp"
#include "config/manager.hpp"
#include "health/state.hpp"
#include "health/tracker.hpp"
#include "logging/log.hpp"
#include "proxy/proxy.hpp"
#include "proxy/stats.hpp"
#include "wake/sleepers.hpp"

namespace corvane::admin {

namespace {

// How many servers' lines are written before the text's size is estimated from them and
// reserved.
constexpr std::size_t kSampledServers = 64;

// One family of a single sample without labels: its HELP, TYPE and sample lines.
template <class T>
void appendFamily(std::string& out, std::string_view name, std::string_view type, std::string_view help, T value) {
  // The numbered placeholders let the one name serve all three lines. The help text is written
  // unescaped, so it must hold no line feed or backslash.
  fmt::format_to(std::back_inserter(out), "# HELP {0} {1}\n# TYPE {0} {2}\n{0} {3}\n", name, help, type, value);
}

// An empty value writes no HELP or TYPE line either, so an unknown figure is absent rather than
// shown as 0. A known 0 is still written, since only presence is tested.
template <class T>
void appendIfKnown(std::string& out, std::string_view name, std::string_view type, std::string_view help,
                   const std::optional<T>& value) {
  if (value) appendFamily(out, name, type, help, *value);
}

}  // namespace

// One pass over the input, so the backslashes it adds are not escaped again: a"b becomes a\"b.
// Bytes of multi-byte UTF-8 characters match none of the cases and pass through whole.
std::string esc(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '\\':
        out += "\\\\";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\n':
        out += "\\n";
        break;
      default:
        out += c;
    }
  }
  return out;
}

// The two lists are written independently, without matching names: a server found in just one of
// them gets only that list's lines.
std::string metricsText(const proxy::Snapshot& traffic, const std::vector<health::State>& health) {
  std::string out;
  // The iterator refers to the string itself, not to a place in its text, so it stays usable when
  // out grows or reserveForRest moves the text.
  auto to = std::back_inserter(out);
  fmt::format_to(to,
                 "# TYPE corvane_uptime_seconds gauge\n"
                 "corvane_uptime_seconds {}\n"
                 "# TYPE corvane_connections_active gauge\n"
                 "corvane_connections_active {}\n"
                 "# TYPE corvane_connections_total counter\n"
                 "corvane_connections_total {}\n"
                 "# TYPE corvane_connections_rejected_total counter\n"
                 "corvane_connections_rejected_total {}\n"
                 "# TYPE corvane_unknown_host_total counter\n"
                 "corvane_unknown_host_total {}\n",
                 traffic.UptimeSecs, traffic.Active, traffic.Total, traffic.Rejected, traffic.Unknown);
  // Grouped by server, not by family: a family's samples are not contiguous.
  const std::size_t start = out.size();
  // With 100 servers and 100 health records, the estimate after server 64 counts 320 lines done of
  // 800 and reserves room for the other 480. With fewer than 64 servers this loop makes no
  // estimate.
  for (std::size_t i = 0; i < traffic.Servers.size(); ++i) {
    const proxy::ServerSnapshot& s = traffic.Servers[i];
    // Escaped once for the five lines. As a format argument the name is copied literally, so
    // braces in it do no harm.
    const std::string label = esc(s.Name);
    fmt::format_to(to,
                   "corvane_server_connections_active{{server=\"{0}\"}} {1}\n"
                   "corvane_server_connections_total{{server=\"{0}\"}} {2}\n"
                   "corvane_server_failures_total{{server=\"{0}\"}} {3}\n"
                   "corvane_server_bytes_in_total{{server=\"{0}\"}} {4}\n"
                   "corvane_server_bytes_out_total{{server=\"{0}\"}} {5}\n",
                   label, s.Active, s.Total, s.Failures, s.BytesIn, s.BytesOut);
    // Estimated in lines, the health lines being about as long as the traffic ones.
    if (i + 1 == kSampledServers)
      reserveForRest(out, start, 5 * (i + 1), 5 * traffic.Servers.size() + 3 * health.size());
  }
  const std::size_t healthStart = out.size();
  for (std::size_t i = 0; i < health.size(); ++i) {
    const health::State& h = health[i];
    fmt::format_to(to,
                   "corvane_server_up{{server=\"{0}\"}} {1}\n"
                   "corvane_server_latency_ms{{server=\"{0}\"}} {2}\n"
                   "corvane_server_players_online{{server=\"{0}\"}} {3}\n",
                   esc(h.Name), h.Up ? 1 : 0, h.LatencyMS, h.Online);
    // Needed only when the traffic loop was too short to make its estimate, which already covers
    // the health lines. This one counts records rather than lines, measured from healthStart so
    // that the traffic text does not skew the average.
    if (i + 1 == kSampledServers && traffic.Servers.size() < kSampledServers) {
      reserveForRest(out, healthStart, i + 1, health.size());
    }
  }
  return out;
}

// Works from the facts alone, so all readings are taken by the caller. The build version travels
// in a label because sample values are numbers; the sample itself is a constant 1.
std::string extendedMetricsText(const ExtendedFacts& facts) {
  std::string out;
  fmt::format_to(std::back_inserter(out),
                 "# HELP corvane_build_info The version this binary was built from.\n"
                 "# TYPE corvane_build_info gauge\n"
                 "corvane_build_info{{version=\"{}\"}} 1\n",
                 esc(facts.Version));
  // The names, types and help texts of the client libraries' process collectors, so
  // that dashboards made for them work unchanged.
  const sys::ProcessStats& p = facts.Process;
  appendIfKnown(out, "process_cpu_seconds_total", "counter", "Total user and system CPU time spent in seconds.",
                p.CPUSeconds);
  appendIfKnown(out, "process_resident_memory_bytes", "gauge", "Resident memory size in bytes.", p.ResidentBytes);
  appendIfKnown(out, "process_open_fds", "gauge", "Number of open file descriptors.", p.OpenFiles);
  appendIfKnown(out, "process_max_fds", "gauge", "Maximum number of open file descriptors.", p.MaxFiles);
  appendIfKnown(out, "process_start_time_seconds", "gauge", "Start time of the process since unix epoch in seconds.",
                p.StartTimeUnixSeconds);
  appendFamily(out, "corvane_log_lines_dropped_total", "counter",
               "Log lines dropped because the log's output did not take them in time.", facts.LogLinesDropped);
  appendFamily(out, "corvane_config_last_reload_success", "gauge",
               "Whether the last attempt to change the configuration succeeded.", facts.LastReloadSucceeded ? 1 : 0);
  // Dividing by a double keeps the milliseconds as a fraction: 1500 becomes 1.5.
  appendFamily(out, "corvane_config_last_reload_timestamp_seconds", "gauge",
               "When the configuration was last changed or refused, in Unix seconds.",
               static_cast<double>(facts.LastReloadUnixMillis) / 1000.0);
  appendFamily(out, "corvane_draining", "gauge", "Whether the players' listener has closed for the drain.",
               facts.Draining ? 1 : 0);
  return out;
}

// The counters are taken into a local copy first, and every line is written from that copy.
void appendRefusals(std::string& out, const proxy::Stats& stats) {
  const proxy::RefusalCounts counts = stats.refusals();
  out +=
      "# HELP corvane_refusals_total Player connections refused, by reason.\n"
      "# TYPE corvane_refusals_total counter\n";
  // Every reason, refused or not yet: a series that appears only with its first
  // refusal would hide that first one from rate().
  for (std::size_t i = 0; i < counts.size(); ++i) {
    // The index is cast straight to RefusalReason, so the counts must be ordered by enumerator
    // value, starting at 0 without gaps.
    fmt::format_to(std::back_inserter(out), "corvane_refusals_total{{reason=\"{}\"}} {}\n",
                   proxy::RefusalReasonName(static_cast<proxy::RefusalReason>(i)), counts[i]);
  }
}

// With no sleepers even the HELP and TYPE lines are left out.
void appendSleepers(std::string& out, const std::vector<wake::SleeperView>& sleepers) {
  if (sleepers.empty()) return;
  // Has to list every state a server can be in: one missing here would leave a server in that
  // state with 0 on all its lines.
  constexpr wake::ServerState kStates[] = {wake::ServerState::Up, wake::ServerState::Starting,
                                           wake::ServerState::Asleep};
  out +=
      "# HELP corvane_server_state The state of a server that sleeps: 1 for the current one.\n"
      "# TYPE corvane_server_state gauge\n";
  // Each server gets three lines, of which the current state's reads 1: a sleeping one shows 0 for
  // Up, 0 for Starting and 1 for Asleep. The starts follow in a second loop, so that each family's
  // samples stay together under its own header.
  for (const wake::SleeperView& s : sleepers) {
    for (const wake::ServerState state : kStates) {
      fmt::format_to(std::back_inserter(out), "corvane_server_state{{server=\"{}\",state=\"{}\"}} {}\n", esc(s.name),
                     wake::StateName(state), s.state == state ? 1 : 0);
    }
  }
  out +=
      "# HELP corvane_server_starts_total Starts of a server that sleeps, by how they ended.\n"
      "# TYPE corvane_server_starts_total counter\n";
  for (const wake::SleeperView& s : sleepers) {
    fmt::format_to(std::back_inserter(out),
                   "corvane_server_starts_total{{server=\"{0}\",result=\"ok\"}} {1}\n"
                   "corvane_server_starts_total{{server=\"{0}\",result=\"failed\"}} {2}\n"
                   "corvane_server_starts_total{{server=\"{0}\",result=\"timeout\"}} {3}\n",
                   esc(s.name), s.starts.ok, s.starts.failed, s.starts.timeout);
  }
}

// Joins the text of the functions above in a fixed order: the basic metrics, then, when
// configured, the extended facts, the refusals and the sleepers. Each part ends with its own line
// feed, so they are simply appended and the reply adds none.
Response Admin::metrics(const Request&) const {
  // The traffic snapshot before the health one, as the text lists them.
  const proxy::Snapshot traffic = Proxy.stats().Snapshot();
  const std::vector<health::State> states = Health.Snapshot();
  std::string text = metricsText(traffic, states);
  // The setting is read from the configuration in force at each scrape, so a saved change shows at
  // the next one without a restart.
  if (Cfg.Current()->ExtendedMetrics) {
    const config::Manager::ReloadRecord reload = Cfg.LastReload();
    // Relaxed order is enough for Draining because only the flag's own value is reported and no
    // other data is read on the strength of it.
    text += extendedMetricsText({
        .Version = Version,
        .Process = sys::ReadProcessStats(),
        .LogLinesDropped = Log.droppedLines(),
        .LastReloadSucceeded = reload.succeeded,
        .LastReloadUnixMillis = reload.unixMillis,
        .Draining = Draining.load(std::memory_order_relaxed),
    });
    // Read after the traffic snapshot was taken, so a connection refused in between can be counted
    // here and not yet in the totals above.
    appendRefusals(text, Proxy.stats());
    // The pointer is null when nothing sleeps, so it is tested before its views are asked for.
    if (Sleepers) appendSleepers(text, Sleepers->Views());
  }
  Response res{http::status::ok, 11};
  res.set(http::field::content_type, "text/plain; version=0.0.4");
  res.body() = std::move(text);  // moved in: the text is held once
  // Sets Content-Length from the body, so it must come after the text is in place. For HEAD,
  // Answer later clears the body but leaves this length.
  res.prepare_payload();
  return res;
}

}  // namespace corvane::admin
