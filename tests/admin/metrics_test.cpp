/*
 * Compares the metrics text byte for byte, so order, spacing and the final line feed are all part
 * of the contract. metricsText takes a traffic snapshot and a list of health states; the expected
 * text has the global values first, then a block for each server in the snapshot, then a block for
 * each health state. Label escaping is checked both through that output and directly on esc.
 */
#include "admin/admin.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "health/state.hpp"
#include "proxy/stats.hpp"

namespace {

using corvane::admin::esc;
using corvane::admin::metricsText;
using corvane::health::State;
using corvane::proxy::ServerSnapshot;
using corvane::proxy::Snapshot;

// Builds one health state. The error text is set only for a server that is down, and no expected
// output contains it, so a failed probe shows only as an up value of 0.
State healthOf(std::string name, bool up, std::int64_t latencyMS, std::int64_t online) {
  State state;
  state.Name = std::move(name);
  state.Up = up;
  state.LatencyMS = latencyMS;
  state.Online = online;
  if (!up) state.Error = "dial tcp 127.0.0.1:1: connection refused";
  return state;
}

// Five metrics, each a TYPE line followed by its value. The server tests append their own lines to
// this text, so it must end in a line feed.
constexpr std::string_view kGlobalZero =
    "# TYPE corvane_uptime_seconds gauge\n"
    "corvane_uptime_seconds 0\n"
    "# TYPE corvane_connections_active gauge\n"
    "corvane_connections_active 0\n"
    "# TYPE corvane_connections_total counter\n"
    "corvane_connections_total 0\n"
    "# TYPE corvane_connections_rejected_total counter\n"
    "corvane_connections_rejected_total 0\n"
    "# TYPE corvane_unknown_host_total counter\n"
    "corvane_unknown_host_total 0\n";

TEST(MetricsText, WithoutServersIsTheTenGlobalLines) {
  EXPECT_EQ(metricsText(Snapshot{}, {}), kGlobalZero);

  // The large total must come out as plain digits, without grouping or an exponent, and the
  // negative value must keep its sign.
  const Snapshot busy{.UptimeSecs = 3600, .Active = 2, .Total = 1234567, .Rejected = 8, .Unknown = -1, .Servers = {}};
  EXPECT_EQ(metricsText(busy, {}),
            "# TYPE corvane_uptime_seconds gauge\n"
            "corvane_uptime_seconds 3600\n"
            "# TYPE corvane_connections_active gauge\n"
            "corvane_connections_active 2\n"
            "# TYPE corvane_connections_total counter\n"
            "corvane_connections_total 1234567\n"
            "# TYPE corvane_connections_rejected_total counter\n"
            "corvane_connections_rejected_total 8\n"
            "# TYPE corvane_unknown_host_total counter\n"
            "corvane_unknown_host_total -1\n");
}

TEST(MetricsText, ListsTrafficAndHealthOfOneServerInTheirOwnGroups) {
  // Traffic only for "a" (not probed yet), health only for "b" (no traffic yet), which
  // failed its last probe.
  const Snapshot traffic{.Servers = {ServerSnapshot{"a", 1, 2, 3, 4, 5}}};
  // The two lists are not joined by name: "a" gets its five traffic lines and "b" its three health
  // lines, and neither has zeros filled in for the other half. Server lines come without TYPE
  // lines.
  EXPECT_EQ(metricsText(traffic, {healthOf("b", false, 0, 0)}),
            std::string(kGlobalZero) +
                "corvane_server_connections_active{server=\"a\"} 1\n"
                "corvane_server_connections_total{server=\"a\"} 2\n"
                "corvane_server_failures_total{server=\"a\"} 3\n"
                "corvane_server_bytes_in_total{server=\"a\"} 4\n"
                "corvane_server_bytes_out_total{server=\"a\"} 5\n"
                "corvane_server_up{server=\"b\"} 0\n"
                "corvane_server_latency_ms{server=\"b\"} 0\n"
                "corvane_server_players_online{server=\"b\"} 0\n");
}

TEST(MetricsText, GroupsTwoServersByServerNotByFamily) {
  // The ten values differ, so a number under the wrong server or metric would fail the comparison.
  const Snapshot traffic{.Servers = {ServerSnapshot{"a", 1, 2, 3, 4, 5}, ServerSnapshot{"b", 6, 7, 8, 9, 10}}};
  // The second name holds a quote and a line feed. Written raw, the quote would end the label
  // early and the line feed would split the sample line.
  const std::vector<State> health{healthOf("a", true, 12, 3), healthOf("b\"\n", false, 0, 0)};
  // All five traffic lines of "a" come before those of "b", and health starts only after the
  // traffic of both.
  EXPECT_EQ(metricsText(traffic, health), std::string(kGlobalZero) +
                                              "corvane_server_connections_active{server=\"a\"} 1\n"
                                              "corvane_server_connections_total{server=\"a\"} 2\n"
                                              "corvane_server_failures_total{server=\"a\"} 3\n"
                                              "corvane_server_bytes_in_total{server=\"a\"} 4\n"
                                              "corvane_server_bytes_out_total{server=\"a\"} 5\n"
                                              "corvane_server_connections_active{server=\"b\"} 6\n"
                                              "corvane_server_connections_total{server=\"b\"} 7\n"
                                              "corvane_server_failures_total{server=\"b\"} 8\n"
                                              "corvane_server_bytes_in_total{server=\"b\"} 9\n"
                                              "corvane_server_bytes_out_total{server=\"b\"} 10\n"
                                              "corvane_server_up{server=\"a\"} 1\n"
                                              "corvane_server_latency_ms{server=\"a\"} 12\n"
                                              "corvane_server_players_online{server=\"a\"} 3\n"
                                              "corvane_server_up{server=\"b\\\"\\n\"} 0\n"
                                              "corvane_server_latency_ms{server=\"b\\\"\\n\"} 0\n"
                                              "corvane_server_players_online{server=\"b\\\"\\n\"} 0\n");
}

TEST(MetricsLabel, EscapesBackslashQuoteAndLineFeedOnly) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // The first input has six characters and grows to nine, one backslash for each of the three
  // special ones. Escaping line feeds before backslashes in separate passes would double the
  // backslash just added. Carriage return, tab and non-ASCII text pass unchanged.
  const Case cases[] = {
      {"a\"b\\c\n", R"(a\"b\\c\n)"},
      {"\\n", R"(\\n)"},  // a backslash and n stay two characters, escaped once
      {"cr\r tab\t \u00a7c", "cr\r tab\t \u00a7c"},
      {"", ""},
  };
  // The input is streamed into the failure message, since the loop has no trace of its own.
  for (const Case& c : cases) EXPECT_EQ(esc(c.in), c.want) << c.in;
}

}  // namespace
