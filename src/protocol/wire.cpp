#include "protocol/wire.hpp"

#include <fmt/format.h>
#include <boost/asio/error.hpp>

namespace corvane::protocol::detail {

Error protocolError(Errc e) { return Error(make_error_code(e)); }

Error protocolError(Errc e, std::int32_t n) {
  const auto ec = make_error_code(e);
  return Error(fmt::format("{} {}", ec.message(), n), ec);
}

Result<std::int32_t> consumeVarInt(std::span<const std::uint8_t>& in) {
  std::uint32_t value = 0;
  for (int position = 0; position < kMaxVarIntBytes; ++position) {
    if (in.empty()) return Error(boost::system::error_code(boost::asio::error::eof));
    const std::uint8_t byte = in.front();
    in = in.subspan(1);
    // At position 4 the shift drops bits 4 to 6 of the byte: they do not fit in 32 bits.
    value |= static_cast<std::uint32_t>(byte & 0x7F) << (7 * position);
    // Low groups come first: AC 02 gives 0x2C, then 2 << 7, together 300. FF FF FF FF 0F sets all
    // 32 bits, which the cast turns into -1.
    if ((byte & 0x80) == 0) return static_cast<std::int32_t>(value);
  }
  return protocolError(Errc::varint_too_long);
}

Status checkHandshakeLength(std::span<const std::uint8_t> raw, std::int32_t length) {
  // Checked only once the VarInt is whole, so the byte after 0xFE has been read too.
  if (raw.front() == kLegacyPingByte) return protocolError(Errc::legacy_ping);
  if (length < 1 || length > kMaxHandshakeLength) return protocolError(Errc::invalid_handshake_length, length);
  return {};
}

Result<Handshake> decodeHandshake(std::span<const std::uint8_t> body) {
  const auto id = consumeVarInt(body);
  if (!id || *id != 0) return protocolError(Errc::expected_handshake_packet);

  Handshake hs;
  const auto version = consumeVarInt(body);
  if (!version) return version.error();
  hs.ProtocolVersion = *version;

  // The host must leave room for the two port bytes and at least one next-state byte.
  const auto hostLength = consumeVarInt(body);
  // Signed 64-bit arithmetic keeps a short body from wrapping: with 2 bytes left the limit is -1
  // and every length is refused.
  if (!hostLength || *hostLength < 0 ||
      static_cast<std::int64_t>(*hostLength) > static_cast<std::int64_t>(body.size()) - 3) {
    return protocolError(Errc::invalid_host_length);
  }
  const auto host = body.first(static_cast<std::size_t>(*hostLength));
  hs.Host.assign(host.begin(), host.end());
  body = body.subspan(host.size());

  // The host check left at least three bytes, so both reads are in bounds; 63 DD gives 25565.
  hs.Port = static_cast<std::uint16_t>(body[0] << 8 | body[1]);
  body = body.subspan(2);

  const auto next = consumeVarInt(body);
  if (!next) return next.error();
  hs.NextState = *next;
  return hs;
}

Result<std::string> decodeStatusResponse(std::int32_t id, std::span<const std::uint8_t> payload) {
  if (id != 0) return protocolError(Errc::unexpected_packet_id, id);
  const auto length = consumeVarInt(payload);
  if (!length || *length < 0 || static_cast<std::size_t>(*length) > payload.size()) {
    return protocolError(Errc::bad_status_string);
  }
  // Bytes after the text are ignored.
  const auto text = payload.first(static_cast<std::size_t>(*length));
  return std::string(text.begin(), text.end());
}

void appendString(Bytes& buf, std::string_view text) {
  AppendVarInt(buf, static_cast<std::int32_t>(text.size()));
  buf.insert(buf.end(), text.begin(), text.end());
}

Bytes stringPacket(std::int32_t id, std::string_view text) {
  Bytes body;
  // Room for two VarInts of the longest form, so the appends need no reallocation.
  body.reserve(kMaxVarIntBytes * 2 + text.size());
  AppendVarInt(body, id);
  appendString(body, text);
  return Frame(body);
}

Bytes pongPacket(std::span<const std::uint8_t> payload) {
  Bytes body;
  body.reserve(1 + payload.size());
  body.push_back(0x01);
  body.insert(body.end(), payload.begin(), payload.end());
  return Frame(body);
}

Bytes statusQuery(std::string_view host, std::uint16_t port, std::int32_t protocolVersion) {
  Bytes out = BuildHandshake(protocolVersion, host, port, 1);
  out.push_back(0x01);  // frame length 1
  out.push_back(0x00);  // status request, packet id 0
  return out;
}

}  // namespace corvane::protocol::detail
