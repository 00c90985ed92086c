/*
 * Writes text as a double-quoted, escaped string and tells whether a text needs that form. Both
 * walks take ASCII bytes one at a time and decode the rest as UTF-8, and they share one test of
 * what is printable. Bytes that do not decode are escaped rather than rejected, so quoting has no
 * failure result.
 */
#include "core/quote.hpp"

#include <utf8proc.h>

#include "core/text.hpp"
#include "core/utf8.hpp"

namespace corvane::core {
namespace {

constexpr char kHex[] = "0123456789abcdef";

void AppendHexEscape(std::string& out, char kind, char32_t value, int digits) {
  out += '\\';
  out += kind;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4) out += kHex[(value >> shift) & 0xF];
}

// The short escape of an ASCII character, or 0 when it has none.
char ShortEscape(unsigned char c) {
  switch (c) {
    case '\a':
      return 'a';
    case '\b':
      return 'b';
    case '\f':
      return 'f';
    case '\n':
      return 'n';
    case '\r':
      return 'r';
    case '\t':
      return 't';
    case '\v':
      return 'v';
    case '\\':
      return '\\';
    case '"':
      return '"';
    default:
      return 0;
  }
}

}  // namespace

bool IsPrintable(char32_t cp) {
  if (cp < 0x80) return cp >= 0x20 && cp < 0x7F;
  if (cp > 0x10FFFF) return false;
  const auto category = utf8proc_category(static_cast<utf8proc_int32_t>(cp));
  // The range runs from letters to symbols, so unassigned code points, non-ASCII spaces, controls
  // and format characters fall outside.
  return category >= UTF8PROC_CATEGORY_LU && category <= UTF8PROC_CATEGORY_SO;
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // Comes before the printable test, since the quote and the backslash are printable and would
      // otherwise be copied bare.
      if (const char esc = ShortEscape(c)) {
        out += '\\';
        out += esc;
      } else if (IsPrintable(c)) {
        out += static_cast<char>(c);
      } else {
        AppendHexEscape(out, 'x', c, 2);
      }
      ++i;
      continue;
    }
    const utf8::Rune r = utf8::Decode(s.substr(i));
    if (!r.valid) {
      AppendHexEscape(out, 'x', c, 2);
    } else if (IsPrintable(r.cp)) {
      out.append(s.data() + i, r.size);
    } else if (r.cp < 0x10000) {
      AppendHexEscape(out, 'u', r.cp, 4);
    } else {
      AppendHexEscape(out, 'U', r.cp, 8);
    }
    // The size must be above 0 even for an invalid sequence, or the loop would never end.
    i += r.size;
  }
  out += '"';
  return out;
}

bool NeedsQuoting(std::string_view s) {
  if (s.empty()) return true;
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // The first test takes in the space and the controls below it; a backslash alone does not
      // call for quotes.
      if (c <= 0x20 || c == '=' || c == '"' || c == 0x7F) return true;
      ++i;
      continue;
    }
    const utf8::Rune r = utf8::Decode(s.substr(i));
    if (!r.valid || IsSpace(r.cp) || !IsPrintable(r.cp)) return true;
    i += r.size;
  }
  return false;
}

}  // namespace corvane::core
