// Reading the few facts the health records show from a backend's status JSON text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace corvane::health {

// The members of a status document that the health records keep.
struct StatusInfo {
  std::string Version;      // version.name
  std::int64_t Online = 0;  // players.online
  std::int64_t Max = 0;     // players.max

  bool operator==(const StatusInfo&) const = default;
};

// Decodes a status text, all or nothing. The whole text must be one JSON value, an
// object or null. Only version.name (a string) and players.online / players.max
// (integers within 64 bits) are read; member names match without regard to ASCII letter
// case, other members are ignored, and missing or null members leave the zero value.
// Gives nothing when the text is not JSON, or when one of these members has another
// type (a fraction, a quoted number, a string where an object belongs).
std::optional<StatusInfo> DecodeStatus(std::string_view text);

}  // namespace corvane::health
