// The environment on Windows.
#include <windows.h>

#include <string_view>

#include "sys/env.hpp"

namespace corvane::sys {

// The process environment itself (GetEnvironmentVariableW), not the C runtime's copy of
// it: the system matches names without regard to letter case, as every Windows program
// expects, and it can hold a variable set to empty text, which the C runtime cannot.
// Text is UTF-8 on our side and UTF-16 on the system's.

namespace {

std::optional<std::wstring> wide(std::string_view text) {
  if (text.empty()) return std::wstring();
  const int size = static_cast<int>(text.size());
  const int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, nullptr, 0);
  if (n <= 0) return std::nullopt;
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), size, out.data(), n);
  return out;
}

std::string narrow(std::wstring_view text) {
  if (text.empty()) return {};
  const int size = static_cast<int>(text.size());
  const int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), size, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), size, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

std::optional<std::string> LookupEnv(const std::string& key) {
  if (key.empty() || key.find('\0') != std::string::npos) return std::nullopt;
  const auto name = wide(key);
  if (!name) return std::nullopt;
  std::wstring value(64, L'\0');
  for (;;) {
    SetLastError(ERROR_SUCCESS);
    const DWORD n = GetEnvironmentVariableW(name->c_str(), value.data(), static_cast<DWORD>(value.size()));
    // 0 is both "absent" and "empty"; only the error code tells them apart.
    if (n == 0) {
      if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
      return std::string();
    }
    if (n < value.size()) {
      value.resize(n);
      return narrow(value);
    }
    value.resize(n);  // n is the size needed, with the terminator
  }
}

bool SetEnv(const std::string& key, const std::string& value) {
  if (!IsSettableEnv(key, value)) return false;
  const auto name = wide(key);
  const auto text = wide(value);
  // The system's documented limit; longer values are cut short by some versions.
  constexpr std::size_t kMaxValue = 32767 - 1;  // UTF-16 units, less the terminator
  if (!name || !text || text->size() > kMaxValue) return false;
  // _wputenv_s updates the C runtime's copy (std::getenv) and the system's; it removes
  // the variable when the value is empty, so an empty value is then set in the system's
  // environment alone, where LookupEnv finds it.
  if (_wputenv_s(name->c_str(), text->c_str()) != 0) return false;
  return !text->empty() || SetEnvironmentVariableW(name->c_str(), L"") != 0;
}

bool UnsetEnv(const std::string& key) {
  if (!IsSettableEnv(key, {})) return false;
  const auto name = wide(key);
  if (!name) return false;
  if (_wputenv_s(name->c_str(), L"") != 0) return false;
  return SetEnvironmentVariableW(name->c_str(), nullptr) != 0 || GetLastError() == ERROR_ENVVAR_NOT_FOUND;
}

}  // namespace corvane::sys
