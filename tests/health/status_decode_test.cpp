/*
 * Runs DecodeStatus over a table of status texts and compares the whole optional result with the
 * wanted one. The rows up to UnknownMembersOfAnyTypeIgnored decode; those from FractionalOnline on
 * must give nullopt. GoogleTest finds the PrintTo overloads by argument type, which is why each
 * stands in the namespace of the type it prints.
 */
#include "health/status_decode.hpp"

#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

namespace corvane::health {
// Readable failure messages.
void PrintTo(const StatusInfo& info, std::ostream* os) {
  *os << "{Version=" << ::testing::PrintToString(info.Version) << " Online=" << info.Online << " Max=" << info.Max
      << "}";
}
}  // namespace corvane::health

namespace {

using corvane::health::DecodeStatus;
using corvane::health::StatusInfo;

// The name becomes part of the test's name, so it must be unique in the table and made of letters,
// digits or underscores. A want of nullopt means the text is refused as a whole.
struct DecodeCase {
  const char* name;
  std::string text;
  std::optional<StatusInfo> want;
};

// Names the case in test listings instead of dumping its bytes.
void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.name; }

class DecodeStatusTable : public ::testing::TestWithParam<DecodeCase> {};

// One bad fact discards the good ones: FractionalOnline has a usable version and max, yet wants
// nullopt because online is 1.5.
TEST_P(DecodeStatusTable, TakesAllThreeFactsOrNone) {
  const auto& c = GetParam();
  EXPECT_EQ(DecodeStatus(c.text), c.want) << c.text;
}

// Wanted for a text that decodes but states none of the facts, which is a different outcome from
// nullopt.
const StatusInfo kEmpty{};

// A description of chat components nested 100 deep, as some servers send.
std::string deeplyNested() {
  std::string extra = R"({"text":"x"})";
  // Each turn adds an object and an array around the last text, so 100 turns add 200 levels. With
  // the innermost component and the outer document that makes 202, and a reader with a lower
  // nesting limit would refuse the text.
  for (int i = 0; i < 100; ++i) extra = R"({"text":"","extra":[)" + extra + "]}";
  // The facts come after the deep member, so the decoder has to get past it to find 3 and 1.21.
  return R"({"description":)" + extra + R"(,"players":{"online":3},"version":{"name":"1.21"}})";
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DecodeStatusTable,
    ::testing::Values(
        DecodeCase{"FullDocument",
                   R"({"description":{"text":"hi"},"players":{"max":20,"online":3,"sample":[]},)"
                   R"("version":{"name":"1.21","protocol":767},"favicon":"data:"})",
                   StatusInfo{"1.21", 3, 20}},
        DecodeCase{"MemberNamesIgnoreCase", R"({"Version":{"NAME":"Paper"},"Players":{"ONLINE":5,"Max":9}})",
                   StatusInfo{"Paper", 5, 9}},
        DecodeCase{"LaterSpellingWins", R"({"players":{"online":1},"PLAYERS":{"online":2}})", StatusInfo{"", 2, 0}},
        DecodeCase{"MissingMembersStayZero", R"({"description":"x"})", kEmpty},
        DecodeCase{"NullMembersStayZero", R"({"version":null,"players":{"online":null,"max":4}})",
                   StatusInfo{"", 0, 4}},
        DecodeCase{"TopLevelNull", "null", kEmpty},
        DecodeCase{"SurroundingWhiteSpace", " \n{\"players\":{\"max\":1}}\t", StatusInfo{"", 0, 1}},
        DecodeCase{"NegativeAndLargestCounts", R"({"players":{"online":-1,"max":9223372036854775807}})",
                   StatusInfo{"", -1, 9223372036854775807}},
        DecodeCase{"InvalidUtf8InName", "{\"version\":{\"name\":\"a\xff\"}}", StatusInfo{"a\xef\xbf\xbd", 0, 0}},
        DecodeCase{"LoneSurrogateEscapeInName", R"({"version":{"name":"a\ud83d"},"players":{"max":2}})",
                   StatusInfo{"a\xef\xbf\xbd", 0, 2}},
        DecodeCase{"SurrogatePairEscapeInName", R"({"version":{"name":"\ud83d\ude00"}})",
                   StatusInfo{"\xf0\x9f\x98\x80", 0, 0}},
        DecodeCase{"DeeplyNestedDescription", deeplyNested(), StatusInfo{"1.21", 3, 0}},
        DecodeCase{"UnknownMembersOfAnyTypeIgnored", R"({"players":{"online":1,"sample":"x"},"extra":[1.5]})",
                   StatusInfo{"", 1, 0}},
        DecodeCase{"FractionalOnline", R"({"version":{"name":"1.21"},"players":{"online":1.5,"max":20}})",
                   std::nullopt},
        DecodeCase{"WholeFraction", R"({"players":{"max":20.0}})", std::nullopt},
        DecodeCase{"Exponent", R"({"players":{"max":1e3}})", std::nullopt},
        DecodeCase{"QuotedNumber", R"({"version":{"name":"1.21"},"players":{"online":"3"}})", std::nullopt},
        DecodeCase{"CountBeyond64Bits", R"({"players":{"max":9223372036854775808}})", std::nullopt},
        DecodeCase{"StringWhereObjectBelongs", R"({"version":"1.21","players":{"online":3}})", std::nullopt},
        DecodeCase{"NumberAsVersionName", R"({"version":{"name":767}})", std::nullopt},
        DecodeCase{"TopLevelArray", R"([{"players":{"online":3}}])", std::nullopt},
        DecodeCase{"TopLevelString", R"("hello")", std::nullopt},
        DecodeCase{"TrailingText", R"({"players":{"online":3}} x)", std::nullopt},
        DecodeCase{"TwoValues", R"({} {})", std::nullopt},
        DecodeCase{"Truncated", R"({"players":{"online":3})", std::nullopt}, DecodeCase{"Empty", "", std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
