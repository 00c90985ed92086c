#include "core/text.hpp"

#include <algorithm>
#include <string>

#include <utf8proc.h>

#include "core/utf8.hpp"

namespace corvane::core {

namespace {

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

bool isAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// A code point of s, taken off its front; a bad byte stands for itself, apart from
// every letter.
char32_t foldRune(std::string_view& s) {
  const utf8::Rune r = utf8::Decode(s);
  const char32_t cp = r.valid ? r.cp : 0x110000 + static_cast<unsigned char>(s.front());
  s.remove_prefix(r.size);
  return cp;
}

}  // namespace

std::string LowerCase(std::string_view s) {
  std::string out;
  if (isAscii(s)) {
    out.resize(s.size());
    std::transform(s.begin(), s.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
  }

  out.reserve(s.size() + 8);
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  auto left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n < 0) {
      // Each byte that does not start a valid sequence is replaced on its own, and
      // decoding resumes at the next byte.
      out += kReplacementChar;
      ++p;
      --left;
      continue;
    }
    utf8proc_uint8_t buf[4];
    const utf8proc_ssize_t len = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
    p += n;
    left -= n;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    const char32_t x = foldRune(a);
    const char32_t y = foldRune(b);
    if (x == y) continue;
    if (x > 0x10FFFF || y > 0x10FFFF) return false;
    const auto ix = static_cast<utf8proc_int32_t>(x);
    const auto iy = static_cast<utf8proc_int32_t>(y);
    if (utf8proc_tolower(ix) != utf8proc_tolower(iy) && utf8proc_toupper(ix) != utf8proc_toupper(iy)) {
      return false;
    }
  }
  return a.empty() && b.empty();
}

bool IsSpace(char32_t cp) {
  switch (cp) {
    case U'\t':
    case U'\n':
    case U'\v':
    case U'\f':
    case U'\r':
    case U' ':
    case U'\u0085':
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

}  // namespace corvane::core
