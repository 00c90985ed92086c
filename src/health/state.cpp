#include "health/state.hpp"

#include <ctime>

#include <boost/json/object.hpp>
#include <fmt/format.h>

namespace corvane::health {

namespace chrono = std::chrono;

boost::json::value ToJson(const State& state) {
  boost::json::object out;
  out["name"] = state.Name;
  out["up"] = state.Up;
  out["last_check"] = FormatRfc3339Nano(state.LastCheckWall, LocalUtcOffset(state.LastCheckWall));
  out["latency_ms"] = state.LatencyMS;
  if (!state.Error.empty()) out["error"] = state.Error;
  if (!state.Version.empty()) out["version"] = state.Version;
  out["online"] = state.Online;
  out["max"] = state.Max;
  return out;
}

std::string FormatRfc3339Nano(chrono::system_clock::time_point t, chrono::seconds utcOffset) {
  const auto local = chrono::time_point_cast<chrono::nanoseconds>(t) + utcOffset;
  const auto day = chrono::floor<chrono::days>(local);
  const chrono::year_month_day date(day);
  const chrono::hh_mm_ss<chrono::nanoseconds> time(local - day);

  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(date.year()),
                                static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                                time.hours().count(), time.minutes().count(), time.seconds().count());
  if (auto nanos = time.subseconds().count(); nanos != 0) {
    std::string fraction = fmt::format("{:09}", nanos);
    fraction.erase(fraction.find_last_not_of('0') + 1);
    out += '.';
    out += fraction;
  }

  if (utcOffset == chrono::seconds::zero()) {
    out += 'Z';
  } else {
    const auto minutes = chrono::duration_cast<chrono::minutes>(utcOffset < chrono::seconds::zero() ? -utcOffset : utcOffset).count();
    out += fmt::format("{}{:02}:{:02}", utcOffset < chrono::seconds::zero() ? '-' : '+', minutes / 60, minutes % 60);
  }
  return out;
}

chrono::seconds LocalUtcOffset(chrono::system_clock::time_point t) {
  const std::time_t seconds = chrono::system_clock::to_time_t(chrono::floor<chrono::seconds>(t));
  std::tm tm{};
#if defined(_WIN32)
  if (localtime_s(&tm, &seconds) != 0) return chrono::seconds::zero();
#else
  if (localtime_r(&seconds, &tm) == nullptr) return chrono::seconds::zero();
#endif
  // Read the local calendar fields as if they were UTC; the difference is the offset.
  // This avoids tm_gmtoff, which not every C library has.
  const chrono::sys_days day =
      chrono::year(tm.tm_year + 1900) / chrono::month(static_cast<unsigned>(tm.tm_mon + 1)) /
      chrono::day(static_cast<unsigned>(tm.tm_mday));
  const auto asUtc = day + chrono::hours(tm.tm_hour) + chrono::minutes(tm.tm_min) + chrono::seconds(tm.tm_sec);
  return asUtc - chrono::sys_seconds(chrono::seconds(seconds));
}

}  // namespace corvane::health
