// Internal pieces shared by the encoders in protocol.cpp and the stream operations in
// stream.hpp: limits, error construction and the decoding of frame bodies already in
// memory. Kept out of the templates so that each stream type instantiates only the
// reading and writing loops.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "protocol/error.hpp"
#include "protocol/protocol.hpp"

namespace corvane::protocol::detail {

inline constexpr int kMaxVarIntBytes = 5;
inline constexpr std::uint8_t kLegacyPingByte = 0xFE;

// Accepted frame lengths (the body: packet id plus fields) start at 1 and end here.
inline constexpr std::int32_t kMaxHandshakeLength = 1024;
static_assert(kLongestHandshakeFrame == 2 + kMaxHandshakeLength, "a two-byte prefix covers the longest body");
inline constexpr std::int32_t kMaxStatusRequestLength = 16;
inline constexpr std::int32_t kMaxPingLength = 32;
inline constexpr std::int32_t kMaxStatusResponseLength = 1 << 20;

// An error with the category's fixed text.
Error protocolError(Errc e);
// An error whose text is the fixed text, a space and n ("invalid packet length 0").
Error protocolError(Errc e, std::int32_t n);

// Reads one VarInt from the front of in and advances in past it. Running out of bytes
// gives the end-of-stream error, as the same bytes on a connection would.
Result<std::int32_t> consumeVarInt(std::span<const std::uint8_t>& in);

// Checks the length prefix of a handshake: raw holds the prefix bytes as read.
Status checkHandshakeLength(std::span<const std::uint8_t> raw, std::int32_t length);

// Decodes a handshake frame body (packet id onwards). Bytes after the next state are
// ignored.
Result<Handshake> decodeHandshake(std::span<const std::uint8_t> body);

// The status text of a status response packet with this id and payload.
Result<std::string> decodeStatusResponse(std::int32_t id, std::span<const std::uint8_t> payload);

// Appends a String: the VarInt of text's byte length, then the bytes.
void appendString(Bytes& buf, std::string_view text);

// The framed packet made of id and text as a String.
Bytes stringPacket(std::int32_t id, std::string_view text);

// The framed pong (id 1) echoing payload.
Bytes pongPacket(std::span<const std::uint8_t> payload);

// What a status query sends: the handshake announcing the protocol version, host and
// port with next state 1, then the empty status request.
Bytes statusQuery(std::string_view host, std::uint16_t port, std::int32_t protocolVersion);

}  // namespace corvane::protocol::detail
