/*
 * Pins the exact text of the admin metrics and the JSON list of players. metricsText writes the
 * global figures first, then the traffic lines server by server, then the health lines server by
 * server, so a server known from one source alone still gets the lines of that source.
 * extendedMetricsText covers process and configuration figures with HELP and TYPE lines and leaves
 * out process figures that are not set. Label values are escaped as the test of esc lays down.
 * playersJSON sorts its entries and can narrow them to one server.
 */
#include "admin/admin.hpp"

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "health/state.hpp"
#include "proxy/stats.hpp"

namespace {

using corvane::admin::esc;
using corvane::admin::ExtendedFacts;
using corvane::admin::extendedMetricsText;
using corvane::admin::metricsText;
using corvane::health::State;
using corvane::proxy::ServerSnapshot;
using corvane::proxy::Snapshot;

// Builds a probe result; a failed one also carries an error text, which none of the expected
// metrics lines shows.
State healthOf(std::string name, bool up, std::int64_t latencyMS, std::int64_t online) {
  State state;
  state.Name = std::move(name);
  state.Up = up;
  state.LatencyMS = latencyMS;
  state.Online = online;
  if (!up) state.Error = "dial tcp 127.0.0.1:1: connection refused";
  return state;
}

// The text for a snapshot of zeros. It ends in a line feed, so the tests with servers can append
// their lines directly, and being a string_view it has to be turned into a std::string before +
// works with the literals.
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

  // The -1 shows that the count is signed and written as it is, not clamped to zero.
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
  // The figures 1 to 5 come back in the order active, total, failures, bytes in, bytes out, so a
  // swapped field would show. Server a gets no up line and b no traffic lines: a missing source
  // gives no zeros.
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
  const Snapshot traffic{.Servers = {ServerSnapshot{"a", 1, 2, 3, 4, 5}, ServerSnapshot{"b", 6, 7, 8, 9, 10}}};
  // The second name holds a quote and a line feed, which would end the label or the line early if
  // written raw; the output must carry them as \" and \n. It is therefore a different server from
  // the plain b in the traffic.
  const std::vector<State> health{healthOf("a", true, 12, 3), healthOf("b\"\n", false, 0, 0)};
  // All five traffic lines of a come before those of b, and health follows after all traffic, with
  // servers in the order of the input vectors.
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

TEST(ExtendedMetricsText, WritesEveryFamilyWithHelpAndType) {
  // The reload time is given in milliseconds and written in seconds: 1767323700250 becomes
  // 1767323700.25. CPU time and start time keep their fractions, and large byte counts must not
  // turn into exponent form.
  const ExtendedFacts facts{
      .Version = "v1.2.3 \"rc\"",
      .Process = {.CPUSeconds = 1.25,
                  .ResidentBytes = 12345678,
                  .OpenFiles = 42,
                  .MaxFiles = 1048576,
                  .StartTimeUnixSeconds = 1767323694.5},
      .LogLinesDropped = 7,
      .LastReloadSucceeded = false,
      .LastReloadUnixMillis = 1767323700250,
      .Draining = true,
  };
  EXPECT_EQ(extendedMetricsText(facts),
            "# HELP corvane_build_info The version this binary was built from.\n"
            "# TYPE corvane_build_info gauge\n"
            "corvane_build_info{version=\"v1.2.3 \\\"rc\\\"\"} 1\n"
            "# HELP process_cpu_seconds_total Total user and system CPU time spent in seconds.\n"
            "# TYPE process_cpu_seconds_total counter\n"
            "process_cpu_seconds_total 1.25\n"
            "# HELP process_resident_memory_bytes Resident memory size in bytes.\n"
            "# TYPE process_resident_memory_bytes gauge\n"
            "process_resident_memory_bytes 12345678\n"
            "# HELP process_open_fds Number of open file descriptors.\n"
            "# TYPE process_open_fds gauge\n"
            "process_open_fds 42\n"
            "# HELP process_max_fds Maximum number of open file descriptors.\n"
            "# TYPE process_max_fds gauge\n"
            "process_max_fds 1048576\n"
            "# HELP process_start_time_seconds Start time of the process since unix epoch in seconds.\n"
            "# TYPE process_start_time_seconds gauge\n"
            "process_start_time_seconds 1767323694.5\n"
            "# HELP corvane_log_lines_dropped_total Log lines dropped because the log's output did not take them "
            "in time.\n"
            "# TYPE corvane_log_lines_dropped_total counter\n"
            "corvane_log_lines_dropped_total 7\n"
            "# HELP corvane_config_last_reload_success Whether the last attempt to change the configuration "
            "succeeded.\n"
            "# TYPE corvane_config_last_reload_success gauge\n"
            "corvane_config_last_reload_success 0\n"
            "# HELP corvane_config_last_reload_timestamp_seconds When the configuration was last changed or "
            "refused, in Unix seconds.\n"
            "# TYPE corvane_config_last_reload_timestamp_seconds gauge\n"
            "corvane_config_last_reload_timestamp_seconds 1767323700.25\n"
            "# HELP corvane_draining Whether the players' listener has closed for the drain.\n"
            "# TYPE corvane_draining gauge\n"
            "corvane_draining 1\n");
}

TEST(ExtendedMetricsText, LeavesOutTheProcessFiguresThePlatformDoesNotGive) {
  // As on Windows, which has no descriptor limit, and a platform that gives nothing.
  ExtendedFacts facts;
  facts.Version = "v1";
  // Zero is a figure that was given, so its family must appear, unlike the fields left unset.
  facts.Process.CPUSeconds = 0.0;
  facts.Process.OpenFiles = 3;
  const std::string some = extendedMetricsText(facts);
  // The line feed before the name ties the match to the start of a line, so the HELP and TYPE
  // lines, which also hold the name, cannot satisfy it.
  EXPECT_NE(some.find("\nprocess_cpu_seconds_total 0\n"), std::string::npos) << some;
  EXPECT_NE(some.find("\nprocess_open_fds 3\n"), std::string::npos) << some;
  // Searching for the bare name also proves that no HELP or TYPE line is left behind for a family
  // without a value.
  for (const char* family : {"process_resident_memory_bytes", "process_max_fds", "process_start_time_seconds"}) {
    EXPECT_EQ(some.find(family), std::string::npos) << family;
  }
  facts.Process = {};
  const std::string none = extendedMetricsText(facts);
  EXPECT_EQ(none.find("process_"), std::string::npos) << none;
  // Facts that were not filled in report a successful reload and no drain, so success reads 1
  // before any reload has been recorded.
  EXPECT_NE(none.find("\ncorvane_config_last_reload_success 1\n"), std::string::npos) << none;
  EXPECT_NE(none.find("\ncorvane_draining 0\n"), std::string::npos) << none;
}

TEST(MetricsLabel, EscapesBackslashQuoteAndLineFeedOnly) {
  struct Case {
    std::string_view in;
    std::string_view want;
  };
  // In the first case the quote, the backslash and the line feed each grow to two characters. Each
  // input character has to be escaped once: replacing line feeds first and backslashes afterwards
  // would double the backslash just added.
  const Case cases[] = {
      {"a\"b\\c\n", R"(a\"b\\c\n)"},
      {"\\n", R"(\\n)"},  // a backslash and n stay two characters, escaped once
      {"cr\r tab\t \u00a7c", "cr\r tab\t \u00a7c"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(esc(c.in), c.want) << c.in;
}

}  // namespace

TEST(PlayersJSON, SortsByServerThenNameAndKeepsOneServerWhenAsked) {
  using corvane::proxy::PlayerListing;
  const auto at = std::chrono::system_clock::time_point(std::chrono::seconds(1798761600));
  const std::vector<PlayerListing> players = {
      {"zed", "lobby", "play.example", "192.0.2.1", at, 10, 20},
      {std::nullopt, "lobby", "Play.Example.", "192.0.2.2", at, 0, 0},
      {"Amy", "lobby", "play.example", "2001:db8::1", at, 1, 2},
      {"bob", "build", "build.example", "192.0.2.3", at, 3, 4},
  };
  // Without a server to keep, all four entries appear: build before lobby, and within lobby the
  // missing name first, written as null, then Amy and zed. The host keeps its capitals and final
  // dot, as it is not normalised for output.
  EXPECT_EQ(corvane::admin::playersJSON(players, std::nullopt),
            R"({"players":[)"
            R"({"name":"bob","server":"build","host":"build.example","remote":"192.0.2.3",)"
            R"("since":"2027-01-01T00:00:00Z","bytes_in":3,"bytes_out":4},)"
            R"({"name":null,"server":"lobby","host":"Play.Example.","remote":"192.0.2.2",)"
            R"("since":"2027-01-01T00:00:00Z","bytes_in":0,"bytes_out":0},)"
            R"({"name":"Amy","server":"lobby","host":"play.example","remote":"2001:db8::1",)"
            R"("since":"2027-01-01T00:00:00Z","bytes_in":1,"bytes_out":2},)"
            R"({"name":"zed","server":"lobby","host":"play.example","remote":"192.0.2.1",)"
            R"("since":"2027-01-01T00:00:00Z","bytes_in":10,"bytes_out":20}]})");
  // Asking for build must drop the three lobby entries; a server without players gives an empty
  // list, not an error.
  EXPECT_EQ(corvane::admin::playersJSON(players, "build").find("lobby"), std::string::npos);
  EXPECT_EQ(corvane::admin::playersJSON(players, "nowhere"), R"({"players":[]})");
}
