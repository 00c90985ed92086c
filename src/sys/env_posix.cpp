// The environment on POSIX systems.
#include <cstdlib>

#include "sys/env.hpp"

namespace corvane::sys {

std::optional<std::string> LookupEnv(const std::string& key) {
  // getenv would stop at the NUL and look up the shorter name before it, so such a key counts as
  // absent.
  if (key.find('\0') != std::string::npos) return std::nullopt;
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

bool SetEnv(const std::string& key, const std::string& value) {
  return IsSettableEnv(key, value) && ::setenv(key.c_str(), value.c_str(), 1) == 0;
}

// The empty value passes the check, so the key alone decides; removing a variable that is not set
// succeeds.
bool UnsetEnv(const std::string& key) { return IsSettableEnv(key, {}) && ::unsetenv(key.c_str()) == 0; }

}  // namespace corvane::sys
