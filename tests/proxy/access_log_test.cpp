/*
 * Checks the names of refusal reasons and the rate limit on refusal log lines. The limit test runs
 * a real RefusalLog and Logger, with output gathered in a string and time read from a field the
 * test moves by hand, so nothing sleeps. Refusals go in through write(); take() flushes the
 * logger, returns the lines and empties the string, so each check sees just what was written since
 * the one before.
 */
#include "proxy/access_log.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/log.hpp"
#include "proxy/refusal.hpp"

namespace corvane::proxy {
namespace {

using namespace std::chrono_literals;
using std::chrono::steady_clock;

TEST(RefusalReasonName, NamesEveryReasonForLogLinesAndMetricLabels) {
  const struct {
    RefusalReason reason;
    std::string_view name;
  } cases[] = {
      {RefusalReason::UnknownHost, "unknown_host"}, {RefusalReason::Full, "full"},
      {RefusalReason::Offline, "offline"},          {RefusalReason::PerIPLimit, "per_ip_limit"},
      {RefusalReason::RateLimit, "rate_limit"},     {RefusalReason::BadHandshake, "bad_handshake"},
      {RefusalReason::Timeout, "timeout"},          {RefusalReason::Denied, "denied"},
      {RefusalReason::Maintenance, "maintenance"},  {RefusalReason::Starting, "starting"},
  };
  // Ties the table to the number of reasons: raising kRefusalReasons without adding a row stops
  // the build.
  static_assert(std::size(cases) == kRefusalReasons);
  for (const auto& c : cases) EXPECT_EQ(RefusalReasonName(c.reason), c.name);
}

// The refusal lines of a RefusalLog on a clock the test moves, as written.
struct Written {
  steady_clock::time_point now{};
  std::string text;
  // The callbacks hold this, so a Written must stay where it was built. Field order matters too:
  // text is made before the logger that appends to it, and outlives it.
  logging::Logger log{logging::Level::Info, [this](std::string_view lines) { text += lines; },
                      [] { return std::int64_t{0}; }};
  RefusalLog refusals{log, [this] { return now; }};

  // The lines since the last call, without their time stamps.
  std::vector<std::string> take() {
    log.flush();
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < text.size();) {
      const std::size_t end = text.find('\n', at);
      const std::string line = text.substr(at, end - at);
      // The + 1 skips the blank matched by the search, so the line starts at "level=".
      lines.push_back(line.substr(line.find(" level=") + 1));
      at = end + 1;
    }
    text.clear();
    return lines;
  }
};

TEST(RefusalLog, WritesOneLineASecondPerReasonAndServerAndCountsTheRest) {
  Written w;
  const std::string host = "play.example.com";
  const std::string lobby = "lobby";
  const std::string games = "games";
  // Five pairs of reason and server, three rounds: the first round writes five lines, the next two
  // are only counted.
  for (int i = 0; i < 3; ++i) {
    w.refusals.write({"203.0.113.7", &host, &lobby, RefusalReason::Full});
    w.refusals.write({"203.0.113.7", &host, &games, RefusalReason::Full});          // another server
    w.refusals.write({"203.0.113.7", &host, &lobby, RefusalReason::Offline});       // another reason
    w.refusals.write({"203.0.113.8", &host, nullptr, RefusalReason::UnknownHost});  // routed nowhere
    w.refusals.write({"203.0.113.9", nullptr, nullptr, RefusalReason::Timeout});    // no handshake
  }
  EXPECT_EQ(w.take(), (std::vector<std::string>{
                          "level=INFO msg=refused remote=203.0.113.7 host=play.example.com server=lobby reason=full",
                          "level=INFO msg=refused remote=203.0.113.7 host=play.example.com server=games reason=full",
                          "level=INFO msg=refused remote=203.0.113.7 host=play.example.com server=lobby reason=offline",
                          "level=INFO msg=refused remote=203.0.113.8 host=play.example.com reason=unknown_host",
                          "level=INFO msg=refused remote=203.0.113.9 reason=timeout",
                      }));

  // Still inside the second, so this becomes the third refusal held back for Full at lobby.
  w.now += 999ms;
  w.refusals.write({"203.0.113.7", &host, &lobby, RefusalReason::Full});
  EXPECT_TRUE(w.take().empty());
  w.now += 1ms;  // a second after the first line of its reason and server
  // The address is not part of the key: a new one still reports the 2 + 1 held back for
  // 203.0.113.7. Timeout had no refusal at 999ms, so it reports 2.
  w.refusals.write({"203.0.113.10", &host, &lobby, RefusalReason::Full});
  w.refusals.write({"203.0.113.9", nullptr, nullptr, RefusalReason::Timeout});
  EXPECT_EQ(w.take(), (std::vector<std::string>{
                          "level=INFO msg=refused remote=203.0.113.10 host=play.example.com server=lobby reason=full "
                          "suppressed=3",
                          "level=INFO msg=refused remote=203.0.113.9 reason=timeout suppressed=2",
                      }));
}

}  // namespace
}  // namespace corvane::proxy
