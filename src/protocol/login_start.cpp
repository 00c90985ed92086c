#include "protocol/login_start.hpp"

#include <algorithm>
#include <string>
#include <string_view>

#include <boost/asio/error.hpp>

#include "core/utf8.hpp"
#include "protocol/wire.hpp"

namespace corvane::protocol {

namespace {

// The most bytes 16 characters take in UTF-8.
constexpr std::int32_t kMaxPlayerNameBytes = 4 * static_cast<std::int32_t>(kMaxPlayerNameCharacters);

Error badLoginStart(std::string_view what) {
  return Error("login start: " + std::string(what), make_error_code(Errc::bad_login_start));
}

// Whether decoding stopped only because the bytes ran out.
bool ranOut(const Error& error) { return error.code() == boost::asio::error::eof; }

}  // namespace

std::optional<Result<std::string>> LookAtLoginStartName(std::span<const std::uint8_t> bytes) {
  using Look = std::optional<Result<std::string>>;
  const auto bad = [](std::string_view what) { return Look(Result<std::string>(badLoginStart(what))); };
  // Bytes that end before the name is decided: more may decide, unless the look already
  // had all it takes (a name behind VarInts padded beyond their shortest form).
  const bool lookIsWhole = bytes.size() >= kLoginStartLookBytes;
  const auto undecided = [&] { return lookIsWhole ? bad("name beyond the first 70 bytes") : Look(); };

  std::span<const std::uint8_t> in = bytes.first(std::min(bytes.size(), kLoginStartLookBytes));
  const auto length = detail::consumeVarInt(in);
  if (!length) return ranOut(length.error()) ? undecided() : bad("frame length unreadable");
  if (*length < 1 || *length > kMaxLoginStartLength) return bad("frame length " + std::to_string(*length));
  const auto declared = static_cast<std::size_t>(*length);
  // Only the frame's own bytes belong to the name.
  const bool frameIsHere = declared <= in.size();
  std::span<const std::uint8_t> body = in.first(std::min(in.size(), declared));
  const std::size_t bodySeen = body.size();

  const auto id = detail::consumeVarInt(body);
  if (!id) return ranOut(id.error()) && !frameIsHere ? undecided() : bad("packet id unreadable");
  if (*id != 0) return bad("packet id " + std::to_string(*id));
  const auto nameLength = detail::consumeVarInt(body);
  if (!nameLength) return ranOut(nameLength.error()) && !frameIsHere ? undecided() : bad("name length unreadable");
  if (*nameLength <= 0) return bad("empty name");
  if (*nameLength > kMaxPlayerNameBytes) return bad("name longer than 16 characters");
  const auto nameBytes = static_cast<std::size_t>(*nameLength);
  if (nameBytes > declared - (bodySeen - body.size())) return bad("name longer than its frame");
  if (nameBytes > body.size()) return undecided();

  const std::string name(body.begin(), body.begin() + *nameLength);
  if (!core::utf8::IsValid(name)) return bad("name not UTF-8");
  std::size_t characters = 0;
  for (std::string_view rest = name; !rest.empty(); ++characters) rest.remove_prefix(core::utf8::Decode(rest).size);
  if (characters > kMaxPlayerNameCharacters) return bad("name longer than 16 characters");
  return Look(Result<std::string>(name));
}

}  // namespace corvane::protocol
