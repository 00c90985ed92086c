/*
 * Fixes the exact bytes of the JSON writer: string escaping first, then numbers, then the compact
 * and indented layouts that build on both. The expectations are whole strings, so a change in
 * spacing, member order or number form shows up at once.
 */
#include "json/write.hpp"

#include <limits>

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

namespace {

namespace bj = boost::json;
using corvane::json::AppendString;
using corvane::json::Write;
using corvane::json::WriteIndented;

std::string Str(std::string_view s) {
  std::string out;
  AppendString(out, s);
  return out;
}

// Angle brackets and ampersands are escaped so that the output can stand inside HTML, and U+2028
// and U+2029 because older JavaScript takes them for line ends. Invalid UTF-8 is replaced byte by
// byte, so an encoded surrogate of three bytes gives three U+FFFD. Several literals are split
// because a following b or c would extend the \x escape, and the one with a NUL needs its length
// given.
TEST(JsonWrite, EscapesStringsForJsonAndHtml) {
  const struct {
    std::string_view in, want;
  } cases[] = {
      {"", R"("")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t\b\f", R"("\n\r\t\b\f")"},
      {std::string_view("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f", "\"\x7f\""},
      {"<b>&amp;</b>", R"("\u003cb\u003e\u0026amp;\u003c/b\u003e")"},
      {"a\xE2\x80\xA8"
       "b\xE2\x80\xA9",
       R"("a\u2028b\u2029")"},
      {"\xC2\xA7"
       "cUnknown server",
       "\"\xC2\xA7"
       "cUnknown server\""},
      {"\xF0\x9F\x98\x80", "\"\xF0\x9F\x98\x80\""},
      {"a\xFF"
       "b",
       "\"a\xEF\xBF\xBD"
       "b\""},
      {"\xE2\x82", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},  // truncated: one U+FFFD per byte
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},
  };
  for (const auto& c : cases) EXPECT_EQ(Str(c.in), c.want) << c.want;
}

TEST(JsonWrite, AppendStringKeepsWhatWasThere) {
  std::string out = "[";
  AppendString(out, "x");
  EXPECT_EQ(out, R"(["x")");
}

// Integers keep all their digits and do not pass through double. Doubles switch to an exponent
// from 1e21 upwards and below 1e-6, as in JavaScript, but negative zero keeps its sign. Infinity
// and NaN have no JSON form and become null.
TEST(JsonWrite, WritesNumbersInShortestForm) {
  const struct {
    bj::value in;
    std::string_view want;
  } cases[] = {
      {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
      {std::numeric_limits<std::uint64_t>::max(), "18446744073709551615"},
      {1.5, "1.5"},
      {0.1, "0.1"},
      {2.0, "2"},
      {-0.0, "-0"},
      {123456789.125, "123456789.125"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1e-6, "0.000001"},
      {1e-7, "1e-7"},
      {1.5e-300, "1.5e-300"},
      {std::numeric_limits<double>::infinity(), "null"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
  };
  for (const auto& c : cases) EXPECT_EQ(Write(c.in), c.want);
}

// Members come out in the order they were added, z before a, and keys are escaped like any other
// string.
TEST(JsonWrite, CompactFormKeepsMemberOrderAndEscapesKeys) {
  const bj::value v = {{"z", 1}, {"a<", bj::array{true, false, nullptr}}, {"m", bj::object{}}, {"e", bj::array{}}};
  EXPECT_EQ(Write(v), R"({"z":1,"a\u003c":[true,false,null],"m":{},"e":[]})");
}

TEST(JsonWrite, IndentedFormMatchesTheSavedConfiguration) {
  const bj::value config = {{"bind", ":25565"},
                            {"admin_bind", ":8080"},
                            {"handshake_timeout_secs", 5},
                            {"connect_timeout_secs", 3},
                            {"probe_interval_secs", 10},
                            {"max_conns_per_ip", 0},
                            {"unknown_motd",
                             "\xC2\xA7"
                             "cUnknown server"},
                            {"servers", bj::array{}}};
  const std::string want =
      "{\n"
      "  \"bind\": \":25565\",\n"
      "  \"admin_bind\": \":8080\",\n"
      "  \"handshake_timeout_secs\": 5,\n"
      "  \"connect_timeout_secs\": 3,\n"
      "  \"probe_interval_secs\": 10,\n"
      "  \"max_conns_per_ip\": 0,\n"
      "  \"unknown_motd\": \"\xC2\xA7"
      "cUnknown server\",\n"
      "  \"servers\": []\n"
      "}";
  EXPECT_EQ(WriteIndented(config), want);
  // The expected text has 217 bytes, with the section sign counted as two.
  EXPECT_EQ(want.size() + 1, 218u);  // the saved file adds the final line feed
}

// Empty arrays and objects stay on one line at any depth tried here, while an array with elements
// puts each on its own line.
TEST(JsonWrite, IndentedFormNestsTwoSpacesPerLevel) {
  const bj::value v = {{"servers", bj::array{bj::object{{"name", "lobby"}, {"domains", bj::array{"a", "b"}}}}},
                       {"empty", bj::object{}}};
  EXPECT_EQ(WriteIndented(v),
            "{\n"
            "  \"servers\": [\n"
            "    {\n"
            "      \"name\": \"lobby\",\n"
            "      \"domains\": [\n"
            "        \"a\",\n"
            "        \"b\"\n"
            "      ]\n"
            "    }\n"
            "  ],\n"
            "  \"empty\": {}\n"
            "}");
  EXPECT_EQ(WriteIndented(nullptr), "null");
  EXPECT_EQ(WriteIndented(bj::array{}), "[]");
}

}  // namespace
