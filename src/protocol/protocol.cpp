/*
 * Builds and decodes the proxy's packets in memory. Outgoing packets are assembled as a body
 * first, and Frame then puts the VarInt length in front. Incoming bytes are decoded through a span
 * that detail::consumeVarInt shortens from the front, so the span holds what is still to be read.
 * The decoders answer input they cannot use with nullopt and leave the explanation to others.
 */
#include "protocol/protocol.hpp"

#include <algorithm>
#include <cassert>
#include <charconv>
#include <limits>

#include <boost/json/object.hpp>

#include "core/host_port.hpp"
#include "json/read.hpp"
#include "json/write.hpp"
#include "protocol/error.hpp"
#include "protocol/wire.hpp"

namespace corvane::protocol {
namespace {

constexpr std::uint16_t kDefaultPort = 25565;

// The port as a signed decimal number: an optional sign, then digits, within the
// signed 64-bit range; 0 when it is not such a number; then cut to its low 16 bits.
std::uint16_t parsePort(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  // Parsed unsigned so that a second sign is refused.
  std::uint64_t magnitude = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), magnitude);
  if (ec != std::errc() || end != text.data() + text.size()) return 0;
  constexpr auto kMaxPositive = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  // A negative number may reach one further, to 2^63, the magnitude of the smallest signed 64-bit
  // value.
  if (magnitude > kMaxPositive + (negative ? 1 : 0)) return 0;
  // Unsigned negation wraps, which gives the same low 16 bits as two's complement: "-1" becomes
  // 65535, and "70000" becomes 4464.
  return static_cast<std::uint16_t>(negative ? 0 - magnitude : magnitude);
}

}  // namespace

void AppendVarInt(Bytes& buf, std::int32_t value) {
  // Unsigned, so that the shifts bring in zeros and a negative value ends after five bytes instead
  // of looping on its sign bit.
  auto bits = static_cast<std::uint32_t>(value);
  while (bits >= 0x80) {
    // The cast keeps the low 7 bits plus the continuation bit. 300 (0x12C) gives 0xAC, then the
    // remaining 2 goes out as 0x02.
    buf.push_back(static_cast<std::uint8_t>(bits | 0x80));
    bits >>= 7;
  }
  buf.push_back(static_cast<std::uint8_t>(bits));
}

Bytes Frame(std::span<const std::uint8_t> body) {
  assert(body.size() <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()));
  Bytes out;
  out.reserve(body.size() + detail::kMaxVarIntBytes);
  AppendVarInt(out, static_cast<std::int32_t>(body.size()));
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

Bytes BuildHandshake(std::int32_t protocolVersion, std::string_view host, std::uint16_t port, std::int32_t nextState) {
  Bytes body;
  body.reserve(1 + 3 * detail::kMaxVarIntBytes + host.size() + 2);
  body.push_back(0x00);  // packet id
  AppendVarInt(body, protocolVersion);
  detail::appendString(body, host);
  // The port goes out high byte first, as two fixed bytes rather than a VarInt.
  body.push_back(static_cast<std::uint8_t>(port >> 8));
  body.push_back(static_cast<std::uint8_t>(port & 0xFF));
  AppendVarInt(body, nextState);
  return Frame(body);
}

std::string StatusJSON(std::int32_t protocolVersion, std::string_view versionName, std::string_view motd,
                       std::int64_t online, std::int64_t max) {
  // Members are inserted in ascending name order, which is the order they are written.
  boost::json::object description;
  description.emplace("text", motd);
  boost::json::object players;
  players.emplace("max", max);
  players.emplace("online", online);
  boost::json::object version;
  version.emplace("name", versionName);
  version.emplace("protocol", protocolVersion);

  boost::json::object doc;
  doc.emplace("description", std::move(description));
  doc.emplace("players", std::move(players));
  doc.emplace("version", std::move(version));
  return json::Write(doc);
}

std::optional<std::string> StatusWithDescription(std::span<const std::uint8_t> frame, std::string_view motd) {
  const auto length = detail::consumeVarInt(frame);
  // frame has lost its length prefix by now, so the length must match what is left exactly: both a
  // cut-off frame and trailing bytes are refused. The sign is tested before the cast, which would
  // turn a negative length into a huge one.
  if (!length || *length < 0 || static_cast<std::size_t>(*length) != frame.size()) return std::nullopt;
  const auto id = detail::consumeVarInt(frame);
  if (!id) return std::nullopt;
  const auto text = detail::decodeStatusResponse(*id, frame);
  if (!text) return std::nullopt;
  Result<boost::json::value> doc = json::ParseWhole(*text);
  if (!doc || !doc->is_object()) return std::nullopt;
  boost::json::object description;
  description.emplace("text", motd);
  // Assigning through the key keeps an existing member's position; a document without a
  // description gets one added.
  doc->get_object()["description"] = std::move(description);
  return json::Write(*doc);
}

Bytes LoginDisconnect(std::string_view message) {
  boost::json::object component;
  // The message goes in as a JSON value, so the writer escapes quotes and control characters in
  // it.
  component.emplace("text", message);
  return detail::stringPacket(0, json::Write(component));
}

HostAndPort SplitBackendAddress(std::string_view address) {
  auto split = core::SplitHostPort(address);
  if (!split) return {std::string(address), kDefaultPort};
  return {std::move(split->host), parsePort(split->port)};
}

bool IsLegacyPing(const Error& e) { return e.code() == Errc::legacy_ping; }

std::optional<FramedHandshake> DecodeHandshakeFrame(std::span<const std::uint8_t> bytes) {
  if (bytes.empty()) return std::nullopt;
  std::span<const std::uint8_t> rest = bytes;
  const auto length = detail::consumeVarInt(rest);
  if (!length) return std::nullopt;
  // The same checks as ReadHandshake, on the prefix as it arrived.
  const std::span<const std::uint8_t> prefix = bytes.first(bytes.size() - rest.size());
  if (!detail::checkHandshakeLength(prefix, *length)) return std::nullopt;
  const auto bodySize = static_cast<std::size_t>(*length);
  // The length has passed its check, but the body has not fully arrived; the caller gets the same
  // nullopt as for a bad frame.
  if (rest.size() < bodySize) return std::nullopt;
  auto decoded = detail::decodeHandshake(rest.first(bodySize));
  if (!decoded) return std::nullopt;
  // The prefix counts as it was sent, so frameSize is the offset of the next frame even when the
  // length was padded: a 20-byte body behind a one-byte prefix gives 21.
  return FramedHandshake{std::move(*decoded), prefix.size() + bodySize};
}

bool IsStatusBurst(std::span<const std::uint8_t> bytes) {
  if (bytes.size() < kStatusBurstSize) return false;
  // Only the two frame headers are compared. Bytes 4 to 11 are the ping's payload and may hold
  // anything, and bytes after the twelfth are ignored.
  const bool request = bytes[0] == 0x01 && bytes[1] == 0x00;
  const bool ping = bytes[2] == 0x09 && bytes[3] == 0x01;
  return request && ping;
}

Bytes StatusResponse(std::string_view statusJson) { return detail::stringPacket(0, statusJson); }

std::optional<StatusBurstPong> PongForStatusBurst(std::span<const std::uint8_t> bytes) {
  if (!IsStatusBurst(bytes)) return std::nullopt;
  // The pong echoes the ping's payload under the same length and id, so it is the ping's
  // frame byte for byte.
  StatusBurstPong pong;
  // Bytes 2 to 11. The size check in IsStatusBurst is what keeps this subspan within bounds.
  const auto ping = bytes.subspan(2, pong.size());
  std::copy(ping.begin(), ping.end(), pong.begin());
  return pong;
}

}  // namespace corvane::protocol
