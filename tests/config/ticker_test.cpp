#include "config/ticker.hpp"

#include <gtest/gtest.h>

namespace corvane::config {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(NextTick, KeepsToTheGridAndLetsOneMissedTickWait) {
  const std::chrono::steady_clock::time_point start{seconds(100)};
  const struct {
    const char* when;
    milliseconds now;   // after the tick due at start
    milliseconds next;  // the next tick's due time, after start
  } cases[] = {
      {"taken on time", milliseconds(30), seconds(2)},
      {"taken before its time", milliseconds(0), seconds(2)},
      // Late by less than a period: the next tick is due already, and comes at once.
      {"taken late", milliseconds(3500), seconds(2)},
      // Late by more: the ticks in between are dropped, one stays due, then the grid.
      {"taken two periods late", seconds(4), seconds(4)},
      {"taken several periods late", milliseconds(9100), seconds(8)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NextTick(start, start + c.now, seconds(2)) - start, c.next) << c.when;
  }
}

}  // namespace
}  // namespace corvane::config
