// Local time and RFC 3339 text, one rule for the log lines and the health records.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace corvane::logging {

// The host's UTC offset at t by its local time-zone rules, or zero where the C library
// cannot place t in local time.
std::chrono::seconds LocalUtcOffset(std::chrono::sys_seconds t);

// The same for a time point of any precision.
template <class Duration>
std::chrono::seconds LocalUtcOffset(std::chrono::sys_time<Duration> t) {
  return LocalUtcOffset(std::chrono::floor<std::chrono::seconds>(t));
}

// A date of the proleptic Gregorian calendar and a time of day. The year has no range
// limit of its own, unlike std::chrono::year.
struct CivilTime {
  std::int64_t year;
  int month;   // 1 to 12
  int day;     // 1 to 31
  int hour;    // 0 to 23
  int minute;  // 0 to 59
  int second;  // 0 to 59

  bool operator==(const CivilTime&) const = default;
};

// t as a clock utcOffset east of UTC shows it.
CivilTime ToCivil(std::chrono::sys_seconds t, std::chrono::seconds utcOffset);

// How FormatRfc3339 writes the fraction of a second.
enum class Fraction {
  Millis,        // exactly three digits: 07:08:09.120
  TrimmedNanos,  // up to nine, trailing zeros dropped, no point on a whole second: 07:08:09.12
};

// t plus subsecond (from 0 up to one second) as RFC 3339 text in the zone utcOffset east
// of UTC, the offset written as +hh:mm or -hh:mm, or as Z when it is zero. For example
//   2024-05-06T07:08:09.120+02:00
std::string FormatRfc3339(std::chrono::sys_seconds t, std::chrono::nanoseconds subsecond,
                          std::chrono::seconds utcOffset, Fraction fraction);

// The same for a time point of any precision, taking its fraction of a second.
template <class Duration>
std::string FormatRfc3339(std::chrono::sys_time<Duration> t, std::chrono::seconds utcOffset, Fraction fraction) {
  const auto whole = std::chrono::floor<std::chrono::seconds>(t);
  return FormatRfc3339(whole, std::chrono::duration_cast<std::chrono::nanoseconds>(t - whole), utcOffset, fraction);
}

}  // namespace corvane::logging
