/*
 * Checks, table by table, the exact text Quote gives for an input and whether NeedsQuoting asks
 * for quotes at all. The two questions differ: a plain space makes a text need quotes, yet Quote
 * leaves it unescaped inside them.
 */
#include "core/quote.hpp"

#include <gtest/gtest.h>

namespace {

using corvane::core::NeedsQuoting;
using corvane::core::Quote;

struct QuoteCase {
  std::string_view in;
  std::string_view want;
};

TEST(Quote, EscapesLikeThePercentQVerb) {
  const QuoteCase cases[] = {
      {"", R"("")"},
      {"corvane.json", R"("corvane.json")"},
      {"a \"b\" \\c", R"("a \"b\" \\c")"},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {std::string_view("\x00\x1f\x7f", 3), R"("\x00\x1f\x7f")"},
      {"\xC2\xA7"
       "cUnknown server",
       "\"\xC2\xA7"
       "cUnknown server\""},                         // printable: kept
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},  // emoji U+1F600: kept
      {"a\xC2\xA0"
       "b",
       R"("a\u00a0b")"},                        // no-break space
      {"\xC2\x85", R"("\u0085")"},              // C1 control
      {"\xE2\x80\x8B", R"("\u200b")"},          // zero width space (format)
      {"\xF3\xA0\x80\x81", R"("\U000e0001")"},  // language tag, beyond U+FFFF
      {"a\xFF"
       "b",
       R"("a\xffb")"},                        // invalid byte
      {"\xE2\x82", R"("\xe2\x82")"},          // truncated sequence
      {"\xC0\x80", R"("\xc0\x80")"},          // overlong NUL
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},  // surrogate
  };
  // The input is printed through Quote too, so control and broken bytes stay readable in a failure
  // message.
  for (const auto& c : cases) EXPECT_EQ(Quote(c.in), c.want) << "input " << Quote(c.in);
}

TEST(Quote, NeedsQuotingForSpacesSeparatorsAndNonPrinting) {
  const struct {
    std::string_view in;
    bool want;
  } cases[] = {
      {"", true},
      {"listen", false},
      {":25565", false},
      {"[::1]:25565", false},
      {"C:\\corvane\\corvane.json", false},  // a backslash alone reads back fine
      {"\xC2\xA7"
       "c",
       false},
      {"\xF0\x9F\x98\x80", false},
      {"wrote a starter config", true},
      {"a=b", true},
      {"a\"b", true},
      {"a\tb", true},
      {"\x7f", true},
      {"a\xC2\xA0"
       "b",
       true},  // U+00A0
      {"a\xE3\x80\x80"
       "b",
       true},                  // U+3000 ideographic space
      {"\xE2\x80\x8B", true},  // U+200B, not printable
      {"a\xFF", true},
  };
  for (const auto& c : cases) EXPECT_EQ(NeedsQuoting(c.in), c.want) << Quote(c.in);
}

}  // namespace
