// The subset of the Minecraft: Java Edition wire format that the proxy speaks: VarInt
// numbers, length-prefixed frames, the handshake, the server-list status exchange and
// the login Disconnect packet. These are the pure, in-memory pieces; the operations on
// a connection are in protocol/stream.hpp. Nothing here keeps state: any number of
// threads may call it at once.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.hpp"

namespace corvane::protocol {

using Bytes = std::vector<std::uint8_t>;

// The protocol version a status probe announces: 1.21 and 1.21.1.
inline constexpr std::int32_t kProbeProtocolVersion = 767;

// The decoded handshake packet, the first packet of every connection.
struct Handshake {
  std::int32_t ProtocolVersion = 0;
  std::string Host;  // the server address exactly as the client sent it, not validated
  std::uint16_t Port = 0;
  std::int32_t NextState = 0;  // 1 status, 2 login; other values are passed through

  bool IsStatus() const { return NextState == 1; }
  // A login, or a transfer from another server (1.20.5 on): a Login Start follows.
  bool IsLogin() const { return NextState == 2 || NextState == 3; }
};

// The most bytes a handshake frame takes that ReadHandshake accepts: a two-byte length
// prefix and a body of at most 1024 bytes (a longer encoding of the prefix is allowed
// but rare, and then the frame is simply read instead of peeked at).
inline constexpr std::size_t kLongestHandshakeFrame = 2 + 1024;

struct FramedHandshake {
  Handshake handshake;
  std::size_t frameSize = 0;  // the length prefix and the body
};

// The handshake frame at the front of bytes, when bytes hold all of it and ReadHandshake
// would accept it; the bytes after the frame are not looked at. nullopt for everything
// else: a frame not yet complete, a legacy ping, a bad length or a bad body. It is a
// look, not a read: a caller that gets nullopt gives the bytes to ReadHandshake, which
// reports what is wrong.
std::optional<FramedHandshake> DecodeHandshakeFrame(std::span<const std::uint8_t> bytes);

// The bytes a client sends after a status handshake when it does not wait for the
// answer in between: the status request (frame length 1, id 0) and the ping (frame
// length 9, id 1, 8 bytes of payload).
inline constexpr std::size_t kStatusBurstSize = 2 + 10;

// True when bytes start with a status burst.
bool IsStatusBurst(std::span<const std::uint8_t> bytes);

// The framed status response (packet id 0) carrying statusJson exactly as given, byte
// for byte, as ServeStatus writes it. A text sent to many connections is framed once and
// the frame shared.
Bytes StatusResponse(std::string_view statusJson);

// The pong that answers the ping of a status burst: the ping's frame sent back as it
// came, with the payload the client chose.
using StatusBurstPong = std::array<std::uint8_t, kStatusBurstSize - 2>;

// The pong for a status burst at the front of bytes, to go out after the status response.
// nullopt when bytes start with anything else (fewer bytes, other ids or lengths): the
// exchange then goes the ordinary way.
std::optional<StatusBurstPong> PongForStatusBurst(std::span<const std::uint8_t> bytes);

// Appends the VarInt encoding of value's 32-bit pattern (1 to 5 bytes; a negative value
// always takes 5).
void AppendVarInt(Bytes& buf, std::int32_t value);

// The VarInt of body's length followed by body. body must be shorter than 2 GiB.
Bytes Frame(std::span<const std::uint8_t> body);

// The framed handshake packet (id 0) with these fields.
Bytes BuildHandshake(std::int32_t protocolVersion, std::string_view host, std::uint16_t port, std::int32_t nextState);

// The compact status JSON document of a server-list entry, members in ascending name
// order: {"description":{"text":motd},"players":{"max":..,"online":..},
// "version":{"name":..,"protocol":..}}.
std::string StatusJSON(std::int32_t protocolVersion, std::string_view versionName, std::string_view motd,
                       std::int64_t online, std::int64_t max);

// The status JSON text of a framed status response (StatusResponse) with its
// description replaced by {"text":motd}, every other member as it was and where it was;
// nullopt when frame is no status response holding a JSON object.
std::optional<std::string> StatusWithDescription(std::span<const std::uint8_t> frame, std::string_view motd);

// The framed login Disconnect packet (id 0) showing message: {"text":message}.
Bytes LoginDisconnect(std::string_view message);

struct HostAndPort {
  std::string host;  // without the brackets of an IPv6 literal
  std::uint16_t port;
};

// Splits a backend address "host:port" or "[v6]:port". Never fails: an address that
// does not split is all host with port 25565, and a port that is not a decimal number
// gives 0; a number keeps its low 16 bits.
HostAndPort SplitBackendAddress(std::string_view address);

// True when e is the "legacy ping" error of ReadHandshake: the client sent the old
// server-list ping (first byte 0xFE) instead of a handshake.
bool IsLegacyPing(const Error& e);

}  // namespace corvane::protocol
