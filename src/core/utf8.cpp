/*
 * Wraps utf8proc so that malformed input comes back as an invalid Rune: Decode reads one code
 * point, and IsValid steps through a string by the sizes Decode returns.
 */
#include "core/utf8.hpp"

#include <string>

#include <utf8proc.h>

namespace corvane::core::utf8 {

Rune Decode(std::string_view s) noexcept {
  const auto byte = static_cast<unsigned char>(s.front());
  if (byte < 0x80) return {byte, 1, true};
  utf8proc_int32_t cp = -1;
  const auto n = utf8proc_iterate(reinterpret_cast<const utf8proc_uint8_t*>(s.data()),
                                  static_cast<utf8proc_ssize_t>(s.size()), &cp);
  // The default Rune is invalid with size 1, so a caller's loop still moves past the bad byte.
  if (n <= 0 || cp < 0) return {};
  return {static_cast<char32_t>(cp), static_cast<std::size_t>(n), true};
}

bool IsValid(std::string_view s) noexcept {
  while (!s.empty()) {
    const Rune r = Decode(s);
    if (!r.valid) return false;
    s.remove_prefix(r.size);
  }
  return true;
}

void Append(std::string& out, char32_t cp) {
  utf8proc_uint8_t buf[4];
  const auto n = utf8proc_encode_char(static_cast<utf8proc_int32_t>(cp), buf);
  out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

}  // namespace corvane::core::utf8
