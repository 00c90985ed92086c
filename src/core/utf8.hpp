// UTF-8 decoding shared by the quoting, JSON and logging helpers. The rest of the
// program goes through Quote and the JSON functions.
#pragma once

#include <cstddef>
#include <string_view>

namespace corvane::core::utf8 {

struct Rune {
  char32_t cp = 0;       // the code point; meaningless when !valid
  std::size_t size = 1;  // bytes taken from the input, at least 1
  bool valid = false;
};

// Decodes the code point at the start of s, which must not be empty. A byte that does
// not begin a well-formed sequence (stray continuation, truncated sequence, overlong
// form, surrogate, beyond U+10FFFF) gives valid == false with size 1, so that callers
// handle every bad byte on its own and resynchronise at the next one.
Rune Decode(std::string_view s) noexcept;

// True when all of s is well-formed UTF-8.
bool IsValid(std::string_view s) noexcept;

// Appends the UTF-8 form of cp (a valid scalar value) to out.
void Append(std::string& out, char32_t cp);

}  // namespace corvane::core::utf8
