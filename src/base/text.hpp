// White space in text that people type (env files, configuration values), by one rule
// for the whole program.
#pragma once

#include <string_view>

namespace corvane::base {

// True for the ASCII white space \t \n \v \f \r and space, for NEL (U+0085) and for
// the Unicode separators (categories Zs, Zl, Zp), such as U+00A0 and U+2028.
bool IsSpace(char32_t cp);

// s without the white space at either end. A byte that is not valid UTF-8 is not white
// space, so it stays. The result points into s. Text made only of white space, or
// empty, gives an empty view.
std::string_view TrimSpace(std::string_view s);

}  // namespace corvane::base
