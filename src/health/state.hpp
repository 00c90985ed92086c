// One backend server's health record and its JSON form.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/json/value.hpp>

#include "protocol/protocol.hpp"

namespace corvane::health {

// The result of the last probe of one server, a plain value. Published records are
// never changed; each probe builds a new one.
struct State {
  std::string Name;  // the server's name in the configuration
  bool Up = false;   // the last probe succeeded
  // When the last probe result was recorded: the wall clock for display, the monotonic
  // clock for measuring the record's age.
  std::chrono::system_clock::time_point LastCheckWall{};
  std::chrono::steady_clock::time_point LastCheckMono{};
  std::int64_t LatencyMS = 0;  // the successful attempt in whole milliseconds; 0 when down
  std::string Error;           // why the server is down; empty when up
  std::string Version;         // version.name of the status text, when it decoded
  std::int64_t Online = 0;     // players.online of the status text, when it decoded
  std::int64_t Max = 0;        // players.max of the status text, when it decoded
  bool StatusDecoded = false;  // the status text decoded: Version, Online and Max are its own
  std::string status;          // the status JSON text exactly as received; empty when down
  // The status response frame carrying status, built once with the record and shared,
  // never copied, by every connection that is sent it; null when status is empty.
  std::shared_ptr<const protocol::Bytes> statusResponse;
  // The frame of the latest record that had one, this one or an earlier one: what a
  // server that is down now last said of itself. Not part of any JSON form.
  std::shared_ptr<const protocol::Bytes> lastStatusResponse;
};

// The record as a JSON object, members in this order: name, up, last_check (see
// FormatRfc3339Nano, in the host's local time), latency_ms, error and version (each
// left out when empty), online, max. The status text is never written.
boost::json::value ToJSON(const State& state);

// t as RFC 3339 text in the zone utcOffset east of UTC: up to nine fractional digits,
// trailing zeros dropped and the point with them when the fraction is zero; the offset
// as +hh:mm / -hh:mm, or Z when it is zero. For example
//   2024-05-06T07:08:09.12+02:00
std::string FormatRfc3339Nano(std::chrono::system_clock::time_point t, std::chrono::seconds utcOffset);

}  // namespace corvane::health
