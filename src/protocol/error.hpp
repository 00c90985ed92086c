// The errors of the game wire protocol, as an error code enum with its own category.
// The category's message is the fixed text; where a text carries a number ("invalid
// handshake length 1025") the corvane::Error returned by the operation holds the whole
// text and this code, so callers compare codes and log texts.
#pragma once

#include <type_traits>

#include <boost/system/error_code.hpp>

namespace corvane::protocol {

enum class Errc {
  // Five bytes in a row with bit 0x80 set.
  varint_too_long = 1,
  // The first byte of a handshake is 0xFE: the old server-list ping, not a frame.
  legacy_ping,
  // A handshake frame length outside 1 to 1024; the text adds the length.
  invalid_handshake_length,
  // The handshake's packet id is unreadable or not 0.
  expected_handshake_packet,
  // The host length is unreadable, negative, or leaves no room for port and next state.
  invalid_host_length,
  // A frame length below 1 or above the reader's maximum; the text adds the length.
  invalid_packet_length,
  // The status request is unreadable, too long, or not packet 0.
  bad_status_request,
  // The status response is not packet 0; the text adds the id.
  unexpected_packet_id,
  // The status String length is unreadable, negative, or passes the end of the packet.
  bad_status_string,
  // The frame after a login handshake is not a Login Start with a valid name; the text
  // says what is wrong.
  bad_login_start,
};

const boost::system::error_category& ProtocolCategory() noexcept;

// Found by argument-dependent lookup, so an Errc converts to an error_code.
boost::system::error_code make_error_code(Errc e) noexcept;

}  // namespace corvane::protocol

template <>
struct boost::system::is_error_code_enum<corvane::protocol::Errc> : std::true_type {};
