// The metrics page: traffic counters and health gauges in the Prometheus text format.
#include <cstddef>
#include <iterator>
#include <string>

#include <fmt/format.h>

#include "admin/admin.hpp"
#include "health/state.hpp"
#include "health/tracker.hpp"
#include "proxy/proxy.hpp"
#include "proxy/stats.hpp"

namespace corvane::admin {

namespace {

// How many servers' lines are written before the text's size is estimated from them and
// reserved.
constexpr std::size_t kSampledServers = 64;

}  // namespace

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

std::string metricsText(const proxy::Snapshot& traffic, const std::vector<health::State>& health) {
  std::string out;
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
  for (std::size_t i = 0; i < traffic.Servers.size(); ++i) {
    const proxy::ServerSnapshot& s = traffic.Servers[i];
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
    if (i + 1 == kSampledServers && traffic.Servers.size() < kSampledServers) {
      reserveForRest(out, healthStart, i + 1, health.size());
    }
  }
  return out;
}

Response Admin::metrics(const Request&) const {
  // The traffic snapshot before the health one, as the text lists them.
  const proxy::Snapshot traffic = Proxy.stats().Snapshot();
  const std::vector<health::State> states = Health.Snapshot();
  Response res{http::status::ok, 11};
  res.set(http::field::content_type, "text/plain; version=0.0.4");
  res.body() = metricsText(traffic, states);  // moved in: the text is held once
  res.prepare_payload();
  return res;
}

}  // namespace corvane::admin
