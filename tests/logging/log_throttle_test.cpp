#include "logging/log_throttle.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using corvane::logging::LogThrottle;
using std::chrono::steady_clock;

// A clock that moves only when the test moves it.
struct FakeClock {
  steady_clock::time_point now{};
  LogThrottle::Now fn() {
    return [this] { return now; };
  }
};

TEST(LogThrottle, OneLineAnIntervalPerKeyAndTheNextCarriesTheCount) {
  FakeClock clock;
  LogThrottle throttle(1s, 16, clock.fn());
  EXPECT_EQ(throttle.Admit("lobby\nrefused"), 0);  // the first line always goes out
  for (int i = 0; i < 5; ++i) EXPECT_EQ(throttle.Admit("lobby\nrefused"), std::nullopt);
  EXPECT_EQ(throttle.Admit("lobby\ntimeout"), 0);  // another error is another line
  EXPECT_EQ(throttle.Admit("games\nrefused"), 0);  // and so is another server

  clock.now += 999ms;
  EXPECT_EQ(throttle.Admit("lobby\nrefused"), std::nullopt);
  clock.now += 1ms;  // a whole interval after the last line that went out
  EXPECT_EQ(throttle.Admit("lobby\nrefused"), 6);
  EXPECT_EQ(throttle.Admit("lobby\nrefused"), std::nullopt);
  clock.now += 5s;
  EXPECT_EQ(throttle.Admit("lobby\nrefused"), 1);
  clock.now += 1s;
  EXPECT_EQ(throttle.Admit("lobby\nrefused"), 0);  // nothing was left out since
}

TEST(LogThrottle, AFullTableDropsExpiredKeysAndSharesOneEntryForTheRest) {
  FakeClock clock;
  LogThrottle throttle(1s, 3, clock.fn());
  for (const char* key : {"a", "b", "c"}) EXPECT_EQ(throttle.Admit(key), 0);
  EXPECT_EQ(throttle.sizeForTest(), 3u);

  // No room and nothing expired: new keys share the overflow entry, still limited.
  EXPECT_EQ(throttle.Admit("d"), 0);
  EXPECT_EQ(throttle.Admit("e"), std::nullopt);
  EXPECT_EQ(throttle.Admit("f"), std::nullopt);
  EXPECT_EQ(throttle.sizeForTest(), 3u);
  EXPECT_EQ(throttle.Admit("a"), std::nullopt);  // held keys keep their own limit

  // A thousand made-up keys later the table is no bigger.
  for (int i = 0; i < 1000; ++i) (void)throttle.Admit("random-" + std::to_string(i));
  EXPECT_EQ(throttle.sizeForTest(), 3u);

  // Once the interval has passed, expired keys make room for new ones.
  clock.now += 1s;
  EXPECT_EQ(throttle.Admit("g"), 0);
  EXPECT_EQ(throttle.sizeForTest(), 1u);
  EXPECT_EQ(throttle.Admit("a"), 0);  // dropped with the rest, so it starts afresh
}

}  // namespace
