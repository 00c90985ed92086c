// Process environment access: env_posix.cpp and env_windows.cpp.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace corvane::sys {

// Whether a variable may be set: a name that is not empty and holds no "=", and no NUL
// byte in the name or the value (the C interfaces take C strings, so a NUL would
// silently cut the text short).
bool IsSettableEnv(std::string_view key, std::string_view value);

// The value of a variable; present (not nullopt) also when it is set to empty text.
std::optional<std::string> LookupEnv(const std::string& key);

// Sets a variable, replacing any value; false when it is refused: an empty key, a key
// holding "=", or a NUL byte in the key or the value (the C interface would silently cut
// the text short there). On Windows names compare without regard to case, as the
// system does, and a value longer than the system's 32,767 characters is refused.
bool SetEnv(const std::string& key, const std::string& value);

// Removes a variable; false when the system refuses.
bool UnsetEnv(const std::string& key);

}  // namespace corvane::sys
