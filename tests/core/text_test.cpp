#include "core/text.hpp"

#include <string_view>

#include <gtest/gtest.h>

namespace {

using corvane::core::EqualFold;
using corvane::core::IsSpace;
using corvane::core::LowerCase;
using corvane::core::TrimSpace;

TEST(IsSpace, TakesAsciiSpaceNelAndTheUnicodeSeparators) {
  for (const char32_t cp :
       {U'\t', U'\n', U'\v', U'\f', U'\r', U' ', U'\u0085', U'\u00a0', U'\u2007', U'\u2028', U'\u2029', U'\u3000'}) {
    EXPECT_TRUE(IsSpace(cp)) << std::hex << static_cast<unsigned>(cp);
  }
  // Controls next to the ASCII white space, a zero-width space (a format character, not
  // a separator), a letter and values beyond Unicode.
  for (const char32_t cp : {U'\0', U'\x08', U'\x0e', U'\x1c', U'\x1f', U'\u200b', U'\ufeff', U'a', char32_t{0x110000},
                            char32_t{0xFFFFFFFF}}) {
    EXPECT_FALSE(IsSpace(cp)) << std::hex << static_cast<unsigned>(cp);
  }
}

TEST(TrimSpace, RemovesWhiteSpaceAtBothEndsOnly) {
  const struct {
    std::string_view in;
    std::string_view want;
  } cases[] = {
      {"", ""},
      {" \t\r\n", ""},
      {"\u00a0\u2028", ""},
      {"  a b  ", "a b"},
      {"\u0085a\u00a0b\u3000", "a\u00a0b"},
      // Bytes that are not UTF-8 are kept, also a lone lead byte of a space's encoding.
      {" \xff ", "\xff"},
      {"\xc2 a", "\xc2 a"},
      {"a\xe2\x80", "a\xe2\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(TrimSpace(c.in), c.want) << ::testing::PrintToString(std::string(c.in));
}

TEST(TrimSpace, PointsIntoItsArgument) {
  constexpr std::string_view text = "  key  ";
  const std::string_view trimmed = TrimSpace(text);
  EXPECT_EQ(trimmed.data(), text.data() + 2);
  EXPECT_EQ(trimmed.size(), 3u);
}

TEST(EqualFold, MatchesBySimpleCaseMappingAndBadBytesOnlyThemselves) {
  const struct {
    std::string_view a, b;
    bool equal;
  } cases[] = {
      // clang-format off
      {"servers", "SERVERS", true},
      {"max", "Max", true},
      {"k", "\u212a", true},             // the Kelvin sign upper-cases to K
      {"stra\u00dfe", "STRASSE", false},  // one code point never matches two
      {"bind", "bindx", false},
      {"", "", true},
      {"\xff", "\xff", true},
      {"\xff", "\xfe", false},
      {"a\xc3", "A\xc3", true},
      // clang-format on
  };
  for (const auto& c : cases) {
    EXPECT_EQ(EqualFold(c.a, c.b), c.equal)
        << ::testing::PrintToString(std::string(c.a)) << " vs " << ::testing::PrintToString(std::string(c.b));
  }
}

TEST(LowerCase, MapsEachCodePointAndReplacesBadBytes) {
  EXPECT_EQ(LowerCase("Play.Example.COM"), "play.example.com");
  EXPECT_EQ(LowerCase("\u00c4RGER.de"), "\u00e4rger.de");
  const std::string badByte = std::string("A") + '\xff' + "B";
  EXPECT_EQ(LowerCase(badByte), "a\ufffdb");
}

}  // namespace
