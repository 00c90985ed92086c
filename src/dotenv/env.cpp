/*
 * Reads, sets and removes process environment variables through the C library, with the Windows or
 * the POSIX calls chosen at compile time. Names and values are screened before they reach those
 * calls, and a refused change returns false with the environment untouched. Look-ups return
 * copies.
 */
#include "dotenv/env.hpp"

#include <cstdlib>
#include <string_view>

namespace corvane::dotenv {

namespace {
// setenv and _putenv_s take C strings, so an embedded NUL would silently shorten the name
// or the value; "=" cannot be part of a name.
bool settable(std::string_view key, std::string_view value) {
  return !key.empty() && key.find('=') == std::string_view::npos &&
         key.find('\0') == std::string_view::npos && value.find('\0') == std::string_view::npos;
}
}  // namespace

#ifdef _WIN32

std::optional<std::string> LookupEnv(const std::string& key) {
  if (key.find('\0') != std::string::npos) return std::nullopt;
  char* value = nullptr;
  std::size_t size = 0;
  // An absent variable counts as success with a null pointer, so both are tested.
  if (_dupenv_s(&value, &size, key.c_str()) != 0 || value == nullptr) return std::nullopt;
  std::string out(value);
  // _dupenv_s allocates the buffer and leaves the caller to free it.
  std::free(value);
  return out;
}

bool SetEnv(const std::string& key, const std::string& value) {
  return settable(key, value) && _putenv_s(key.c_str(), value.c_str()) == 0;
}

// For _putenv_s an empty value means removal.
bool UnsetEnv(const std::string& key) { return settable(key, {}) && _putenv_s(key.c_str(), "") == 0; }

#else

std::optional<std::string> LookupEnv(const std::string& key) {
  if (key.find('\0') != std::string::npos) return std::nullopt;
  const char* value = std::getenv(key.c_str());
  if (value == nullptr) return std::nullopt;
  // Copied at once, since a later change to the environment may invalidate the pointer.
  return std::string(value);
}

bool SetEnv(const std::string& key, const std::string& value) {
  return settable(key, value) && ::setenv(key.c_str(), value.c_str(), 1) == 0;
}

bool UnsetEnv(const std::string& key) { return settable(key, {}) && ::unsetenv(key.c_str()) == 0; }

#endif

}  // namespace corvane::dotenv
