/*
 * Turns the protocol's error enum into Boost error codes and back into text. make_error_code pairs
 * the enum's number with the one category object, and that category's message() maps the number to
 * its fixed text.
 */
#include "protocol/error.hpp"

#include <string>

namespace corvane::protocol {
namespace {

class category final : public boost::system::error_category {
 public:
  const char* name() const noexcept override { return "corvane.protocol"; }

  std::string message(int ev) const override {
    switch (static_cast<Errc>(ev)) {
      case Errc::varint_too_long:
        return "varint too long";
      case Errc::legacy_ping:
        return "legacy ping";
      case Errc::invalid_handshake_length:
        return "invalid handshake length";
      case Errc::expected_handshake_packet:
        return "expected handshake packet";
      case Errc::invalid_host_length:
        return "invalid host length";
      case Errc::invalid_packet_length:
        return "invalid packet length";
      case Errc::bad_status_request:
        return "bad status request";
      case Errc::unexpected_packet_id:
        return "unexpected packet id";
      case Errc::bad_status_string:
        return "bad status string";
      case Errc::bad_login_start:
        return "bad login start";
    }
    // Reached only by numbers outside the enum, such as 0 or 11. Without a default label,
    // compilers can warn when a new Errc has no text here.
    return "unknown protocol error";
  }
};

}  // namespace

const boost::system::error_category& ProtocolCategory() noexcept {
  // One instance for the whole program, built on first use: Boost tells categories without an id
  // apart by address.
  static const category instance;
  return instance;
}

boost::system::error_code make_error_code(Errc e) noexcept { return {static_cast<int>(e), ProtocolCategory()}; }

}  // namespace corvane::protocol
