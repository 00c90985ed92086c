#include "health/status_decode.hpp"

#include <limits>

#include <boost/json/value.hpp>

#include "core/text.hpp"
#include "json/read.hpp"

namespace corvane::health {
namespace {

namespace json = boost::json;

// Each decoder leaves its target alone for null and fails for any other wrong type.
// Members are taken in document order, so a later duplicate (in any spelling) wins.

bool decodeInt(const json::value& v, std::int64_t& out) {
  if (v.is_null()) return true;
  if (v.is_int64()) {
    out = v.get_int64();
    return true;
  }
  // Boost.JSON keeps integers above the int64 range as uint64; those do not fit.
  if (v.is_uint64() && v.get_uint64() <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    out = static_cast<std::int64_t>(v.get_uint64());
    return true;
  }
  return false;
}

bool decodeString(const json::value& v, std::string& out) {
  if (v.is_null()) return true;
  if (!v.is_string()) return false;
  out = v.get_string();
  return true;
}

bool decodeVersion(const json::value& v, StatusInfo& info) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (const auto& member : v.get_object()) {
    if (core::EqualFold(member.key(), "name") && !decodeString(member.value(), info.Version)) return false;
  }
  return true;
}

bool decodePlayers(const json::value& v, StatusInfo& info) {
  if (v.is_null()) return true;
  if (!v.is_object()) return false;
  for (const auto& member : v.get_object()) {
    if (core::EqualFold(member.key(), "online") && !decodeInt(member.value(), info.Online)) return false;
    if (core::EqualFold(member.key(), "max") && !decodeInt(member.value(), info.Max)) return false;
  }
  return true;
}

}  // namespace

std::optional<StatusInfo> DecodeStatus(std::string_view text) {
  // Read with the program's JSON leniencies: a stray byte that is not UTF-8 or a lone
  // surrogate escape in an old server's MOTD, or deeply nested chat components, do not
  // cost the other facts.
  const auto parsed = corvane::json::ParseWhole(text);
  if (!parsed) return std::nullopt;
  const json::value& doc = *parsed;

  StatusInfo info;
  if (doc.is_null()) return info;
  if (!doc.is_object()) return std::nullopt;
  for (const auto& member : doc.get_object()) {
    if (core::EqualFold(member.key(), "version") && !decodeVersion(member.value(), info)) return std::nullopt;
    if (core::EqualFold(member.key(), "players") && !decodePlayers(member.value(), info)) return std::nullopt;
  }
  return info;
}

}  // namespace corvane::health
