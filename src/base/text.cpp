#include "base/text.hpp"

#include <algorithm>

#include <utf8proc.h>

#include "base/utf8.hpp"

namespace corvane::base {

bool IsSpace(char32_t cp) {
  switch (cp) {
    case U'\t': case U'\n': case U'\v': case U'\f': case U'\r': case U' ': case U'\u0085':
      return true;
    default:
      break;
  }
  if (cp < 0x80) return false;
  const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  return category == UTF8PROC_CATEGORY_ZS || category == UTF8PROC_CATEGORY_ZL || category == UTF8PROC_CATEGORY_ZP;
}

std::string_view TrimSpace(std::string_view s) {
  // One pass from the front, since UTF-8 cannot be decoded backwards without the same
  // work: [begin, end) spans the first to the last code point that is not space.
  std::size_t begin = s.size();
  std::size_t end = 0;
  for (std::size_t i = 0; i < s.size();) {
    const utf8::Rune r = utf8::Decode(s.substr(i));
    if (!r.valid || !IsSpace(r.cp)) {
      begin = std::min(begin, i);
      end = i + r.size;
    }
    i += r.size;
  }
  return begin < end ? s.substr(begin, end - begin) : std::string_view();
}

}  // namespace corvane::base
