// The player's name in the Login Start frame, the frame a client sends right after a
// login handshake without waiting for an answer. Every game version since 1.7 puts the
// name first (later fields differ by version and are never looked at). A look at bytes
// waiting in the player's socket, never a read: the frame goes to the backend as it
// came.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>

#include "core/result.hpp"

namespace corvane::protocol {

// The most bytes a look needs to decide: the longest frame length prefix of an accepted
// frame, the packet id, the name's length and 16 characters of at most 4 bytes each.
inline constexpr std::size_t kLoginStartLookBytes = 70;

// The longest Login Start frame body accepted; a client's is far shorter.
inline constexpr std::int32_t kMaxLoginStartLength = 8192;

// The most characters (code points) of a player's name.
inline constexpr std::size_t kMaxPlayerNameCharacters = 16;

// The name at the front of bytes, which start where the handshake frame ended.
// nullopt while bytes end before the name is decided (a look with more bytes may
// decide). An error (code Errc::bad_login_start, text saying what is wrong) for a frame
// that is not Login Start (packet id 0), a frame length outside 1 to 8192, or a name that
// is empty, not UTF-8, longer than 16 characters or longer than its frame.
std::optional<Result<std::string>> LookAtLoginStartName(std::span<const std::uint8_t> bytes);

}  // namespace corvane::protocol
