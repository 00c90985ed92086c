/*
 * Judges a name and value by their text alone, without touching the environment itself.
 */
#include "sys/env.hpp"

namespace corvane::sys {

bool IsSettableEnv(std::string_view key, std::string_view value) {
  return !key.empty() && key.find('=') == std::string_view::npos && key.find('\0') == std::string_view::npos &&
         value.find('\0') == std::string_view::npos;
}

}  // namespace corvane::sys
