/*
 * Turns a health record into JSON and its check time into text. Members are added in output order,
 * because a Boost.JSON object keeps insertion order.
 */
#include "health/state.hpp"

#include <boost/json/object.hpp>

#include "logging/time.hpp"

namespace corvane::health {

namespace chrono = std::chrono;

boost::json::value ToJSON(const State& state) {
  boost::json::object out;
  out["name"] = state.Name;
  out["up"] = state.Up;
  // The offset is taken for the recorded time, not the present, so daylight saving matches the
  // check.
  out["last_check"] = FormatRfc3339Nano(state.LastCheckWall, logging::LocalUtcOffset(state.LastCheckWall));
  out["latency_ms"] = state.LatencyMS;
  if (!state.Error.empty()) out["error"] = state.Error;
  if (!state.Version.empty()) out["version"] = state.Version;
  out["online"] = state.Online;
  out["max"] = state.Max;
  return out;
}

std::string FormatRfc3339Nano(chrono::system_clock::time_point t, chrono::seconds utcOffset) {
  return logging::FormatRfc3339(t, utcOffset, logging::Fraction::TrimmedNanos);
}

}  // namespace corvane::health
