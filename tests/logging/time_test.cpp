/*
 * Checks the log time code against fixed texts and fields. One test passes whole seconds and a
 * separate fraction, another passes a finer time point that the code must split itself, and the
 * last compares broken-down fields. PrintTo sits in the namespace of CivilTime because GoogleTest
 * finds it by argument-dependent lookup.
 */
#include "logging/time.hpp"

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace corvane::logging {
// Readable failure messages.
void PrintTo(const CivilTime& t, std::ostream* os) {
  *os << t.year << '-' << t.month << '-' << t.day << ' ' << t.hour << ':' << t.minute << ':' << t.second;
}
}  // namespace corvane::logging

namespace {

using namespace std::chrono_literals;
using namespace corvane::logging;
using std::chrono::sys_seconds;

// 2024-05-06T07:08:09Z
constexpr sys_seconds kInstant{1714979289s};

TEST(FormatRfc3339, WritesTheFractionInEitherStyle) {
  const struct {
    std::chrono::nanoseconds subsecond;
    Fraction fraction;
    const char* want;
  } cases[] = {
      {0ns, Fraction::Millis, "2024-05-06T07:08:09.000Z"},
      {120ms, Fraction::Millis, "2024-05-06T07:08:09.120Z"},
      {999999999ns, Fraction::Millis, "2024-05-06T07:08:09.999Z"},  // cut, not rounded
      {0ns, Fraction::TrimmedNanos, "2024-05-06T07:08:09Z"},
      {120ms, Fraction::TrimmedNanos, "2024-05-06T07:08:09.12Z"},
      {1ns, Fraction::TrimmedNanos, "2024-05-06T07:08:09.000000001Z"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatRfc3339(kInstant, c.subsecond, 0s, c.fraction), c.want);
}

TEST(FormatRfc3339, TakesTheFractionOfAnyTimePoint) {
  // The split must round down: -1ms is second -1 plus 999ms. Cutting toward zero would give second
  // 0 and a negative fraction.
  EXPECT_EQ(FormatRfc3339(std::chrono::sys_time<std::chrono::milliseconds>(-1ms), 0s, Fraction::Millis),
            "1969-12-31T23:59:59.999Z");
  // 5us is 000005000 in nanoseconds, and trimming drops the last three zeros. The 90 minutes move
  // the clock from 07:08 to 08:38 and show up as +01:30.
  EXPECT_EQ(FormatRfc3339(kInstant + 5us, 90min, Fraction::TrimmedNanos), "2024-05-06T08:38:09.000005+01:30");
}

// The offset is added before the split into fields, so second 0 with offset -1s gives the same
// fields as second -1 with none.
TEST(ToCivil, CoversYearsBeyondFourDigitsAndBeforeTheEpoch) {
  const struct {
    std::int64_t seconds;
    std::chrono::seconds offset;
    CivilTime want;
  } cases[] = {
      {0, 0s, {1970, 1, 1, 0, 0, 0}},
      {-1, 0s, {1969, 12, 31, 23, 59, 59}},
      {0, -1s, {1969, 12, 31, 23, 59, 59}},
      {951782400, 0s, {2000, 2, 29, 0, 0, 0}},
      {-62135596800, 0s, {1, 1, 1, 0, 0, 0}},
      {253402300800, 0s, {10000, 1, 1, 0, 0, 0}},
      {1714979289, 14h, {2024, 5, 6, 21, 8, 9}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ToCivil(sys_seconds(std::chrono::seconds(c.seconds)), c.offset), c.want) << c.seconds;
  }
}

}  // namespace
