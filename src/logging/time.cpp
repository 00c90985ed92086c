/*
 * Turns an instant and a UTC offset into calendar fields and RFC 3339 text, and works out the
 * host's own offset. Dates pass through a count of days since 1970-01-01: LocalUtcOffset turns the
 * C library's local date into such a count, and ToCivil turns a count back into a date.
 * FormatRfc3339 prints ToCivil's fields, then appends the fraction and the offset.
 */
#include "logging/time.hpp"

#include <ctime>
#include <iterator>

#include <fmt/format.h>

namespace corvane::logging {

namespace {

// Howard Hinnant's algorithms for the proleptic Gregorian calendar, in 64-bit integers so
// that every instant a caller can pass has a date.

// Days since 1970-01-01.
std::int64_t daysFromCivil(std::int64_t y, unsigned m, unsigned d) {
  // The year starts in March here, which puts the leap day last: 2024-02-29 counts to 2023.
  y -= m <= 2;
  // Division truncates towards zero, so a negative year is shifted first to round down: -1 gives
  // era -1 and yoe 399.
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // For 2024-05-06, era is 5, yoe 24, doy 66 and doe 8832: 730485 + 8832 - 719468 = 19849.
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Date {
  std::int64_t year;
  int month;
  int day;
};

Date civilFromDays(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), static_cast<int>(m), static_cast<int>(d)};
}

bool toLocalTm(std::time_t t, std::tm& out) {
#if defined(_WIN32)
  // Success is zero here but a non-null pointer below, and the arguments are swapped.
  return localtime_s(&out, &t) == 0;
#else
  return localtime_r(&t, &out) != nullptr;
#endif
}

}  // namespace

std::chrono::seconds LocalUtcOffset(std::chrono::sys_seconds t) {
  const auto seconds = static_cast<std::time_t>(t.time_since_epoch().count());
  std::tm tm{};
  if (!toLocalTm(seconds, tm)) return std::chrono::seconds::zero();
  // The local wall clock read as if it were UTC, less the instant itself; this needs no
  // tm_gmtoff, which not every C library has.
  const std::int64_t wall = daysFromCivil(std::int64_t{tm.tm_year} + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                                          static_cast<unsigned>(tm.tm_mday)) *
                                86400 +
                            tm.tm_hour * 3600 + tm.tm_min * 60 + tm.tm_sec;
  return std::chrono::seconds(wall - seconds);
}

CivilTime ToCivil(std::chrono::sys_seconds t, std::chrono::seconds utcOffset) {
  const std::int64_t local = (t.time_since_epoch() + utcOffset).count();
  std::int64_t days = local / 86400;
  std::int64_t secondOfDay = local % 86400;
  // An instant before 1970 leaves a negative remainder: -1 becomes second 86399 of day -1, which
  // is 1969-12-31T23:59:59.
  if (secondOfDay < 0) {
    secondOfDay += 86400;
    --days;
  }
  const Date date = civilFromDays(days);
  const auto s = static_cast<int>(secondOfDay);
  return {date.year, date.month, date.day, s / 3600, s / 60 % 60, s % 60};
}

std::string FormatRfc3339(std::chrono::sys_seconds t, std::chrono::nanoseconds subsecond,
                          std::chrono::seconds utcOffset, Fraction fraction) {
  const CivilTime c = ToCivil(t, utcOffset);
  std::string out =
      fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute, c.second);
  const std::int64_t nanos = subsecond.count();
  if (fraction == Fraction::Millis) {
    // Truncates, so 999999999 ns gives .999 and never a fourth digit.
    fmt::format_to(std::back_inserter(out), ".{:03}", nanos / 1'000'000);
  } else if (nanos != 0) {
    // Padding to nine digits before trimming keeps the leading zeros: 5000000 ns gives 005000000,
    // then 005.
    std::string digits = fmt::format("{:09}", nanos);
    digits.erase(digits.find_last_not_of('0') + 1);
    out += '.';
    out += digits;
  }
  const std::int64_t offset = utcOffset.count();
  if (offset == 0) {
    out += 'Z';
  } else {
    // The sign is written apart from the magnitude, so -1800 s gives -00:30; signed hours would be
    // 0 and lose it.
    const std::int64_t minutes = (offset < 0 ? -offset : offset) / 60;
    fmt::format_to(std::back_inserter(out), "{}{:02}:{:02}", offset < 0 ? '-' : '+', minutes / 60, minutes % 60);
  }
  return out;
}

}  // namespace corvane::logging
