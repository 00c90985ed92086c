// Text that people type (env files, configuration values, host names, JSON member
// names): white space and letter case, each by one rule for the whole program.
#pragma once

#include <string>
#include <string_view>

namespace corvane::core {

// True for the ASCII white space \t \n \v \f \r and space, for NEL (U+0085) and for
// the Unicode separators (categories Zs, Zl, Zp), such as U+00A0 and U+2028.
bool IsSpace(char32_t cp);

// s without the white space at either end. A byte that is not valid UTF-8 is not white
// space, so it stays. The result points into s. Text made only of white space, or
// empty, gives an empty view.
std::string_view TrimSpace(std::string_view s);

// s lower-cased code point by code point with the Unicode simple mapping (one code
// point for one: no "ẞ" -> "ss" style expansions). Each byte that does not start a
// valid UTF-8 sequence becomes U+FFFD on its own.
std::string LowerCase(std::string_view s);

// Equality without regard to letter case, by the Unicode simple case mapping: two
// characters match when their lower-case or their upper-case forms are equal (so "K",
// "k" and the Kelvin sign all match). A byte that is not valid UTF-8 matches only
// itself.
bool EqualFold(std::string_view a, std::string_view b);

}  // namespace corvane::core
