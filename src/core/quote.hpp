// Quoting of text for messages and log lines.
#pragma once

#include <string>
#include <string_view>

namespace corvane::core {

// Writes s double-quoted with backslash escapes: \" and \\, the
// control characters as \a \b \f \n \r \t \v, other non-printing characters as \xNN
// (below U+0080), \uNNNN or \UNNNNNNNN, and each byte that is not valid UTF-8 as \xNN.
// Printable Unicode (letters, marks, numbers, punctuation, symbols, ASCII space) is kept.
std::string Quote(std::string_view s);

// True when a log value must be quoted: it is empty, or holds an ASCII space, "=", a
// double quote, a control character (DEL included), a Unicode space such as U+00A0, any
// other non-printing character, or bytes that are not valid UTF-8. A backslash alone
// does not need quoting.
bool NeedsQuoting(std::string_view s);

// Whether a code point is printable in the sense above.
bool IsPrintable(char32_t cp);

}  // namespace corvane::core
