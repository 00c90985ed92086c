/*
 * Pins down how JSON text becomes typed configuration values. ParseFirst and ParseWhole turn text
 * into a Boost.JSON value, the To functions convert one value to a C++ type, and DecodeObject
 * hands the members of an object to callbacks chosen by name. Parsed links the stages by feeding
 * parser output to the later tests. Many error texts are compared word for word, so rewording a
 * message means changing its expectation here.
 */
#include "json/read.hpp"

#include <gtest/gtest.h>
#include <boost/json/value.hpp>

namespace {

namespace bj = boost::json;
using namespace corvane::json;

// Uses EXPECT because ASSERT needs a function returning void. After a failed parse the caller goes
// on with a null value, which the To functions accept, so look at the first failure reported.
bj::value Parsed(std::string_view text) {
  auto v = ParseFirst(text);
  EXPECT_TRUE(v.ok()) << text << ": " << v.error().text();
  return v.ok() ? *v : bj::value();
}

TEST(ParseFirst, ReadsOnlyTheFirstValue) {
  EXPECT_EQ(Parsed(R"({"bind": ":1"} and then {"bind": ":2"})"), bj::value({{"bind", ":1"}}));
  EXPECT_EQ(Parsed("7 8"), bj::value(7));
  EXPECT_EQ(Parsed("[1]]"), bj::value(bj::array{1}));
}

TEST(ParseFirst, ReportsEndOfInput) {
  // Input that stops inside a token, such as "tru" or an unclosed string, has to give the same
  // message as empty input, not a syntax error with a position.
  for (std::string_view text : {"", "  \n\t", R"({"bind":)", "[1,2", R"("abc)", "tru"}) {
    const auto v = ParseFirst(text);
    ASSERT_FALSE(v.ok()) << text;
    EXPECT_EQ(v.error().text(), "unexpected end of JSON input") << text;
  }
}

// Lines and columns count from 1, and a line feed starts a new line at column 1. In the first case
// the third line has two spaces, three bytes of "b", a colon and a space, which puts x at column
// 8. In the last case the two-byte character fills columns 3 and 4, so the digit is at 7.
TEST(ParseFirst, LocatesSyntaxErrorsByLineAndByteColumn) {
  const struct {
    std::string_view text, prefix;
  } cases[] = {
      {"{\n  \"a\": 1,\n  \"b\": x}", "invalid JSON at line 3, column 8: "},
      {R"({"a":1,})", "invalid JSON at line 1, column 8: "},
      {"\x01", "invalid JSON at line 1, column 1: "},
      {"\n\n   }", "invalid JSON at line 3, column 4: "},
      {"{\"\xC2\xA7\" 1}", "invalid JSON at line 1, column 7: "},  // columns count bytes
  };
  for (const auto& c : cases) {
    const auto v = ParseFirst(c.text);
    ASSERT_FALSE(v.ok()) << c.text;
    EXPECT_TRUE(v.error().text().starts_with(c.prefix)) << v.error().text();
    // The text must go on after the prefix, but its wording is left open.
    EXPECT_GT(v.error().text().size(), c.prefix.size()) << "reason missing";
  }
}

// Replacement is per byte: the overlong pair C0 80 gives two U+FFFD, not one.
TEST(ParseFirst, ReplacesInvalidUtf8InStringsAndNames) {
  EXPECT_EQ(Parsed("{\"k\xFF\": [\"a\xC0\x80\"]}"),
            bj::value({{"k\xEF\xBF\xBD", bj::array{"a\xEF\xBF\xBD\xEF\xBF\xBD"}}}));
}

// The last check counts bytes of the input as given: the escape fills columns 7 to 12, its closing
// quote is 13, the comma 14 and the stray brace 15. The 33 characters compared end just after that
// column number.
TEST(ParseFirst, ReadsLoneSurrogateEscapesAsReplacementCharacters) {
  const struct {
    std::string text;
    std::string want;
  } cases[] = {
      {R"(["\ud83d"])", "\xEF\xBF\xBD"},                              // high half alone
      {R"(["\udE00x"])", "\xEF\xBF\xBDx"},                            // low half alone
      {R"(["\ud83d\ud83d\ude00"])", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},  // lone, then a pair
      {R"(["\\ud83d"])", "\\ud83d"},                                  // an escaped backslash, no escape
      {R"(["\u00e9"])", "\xC3\xA9"},                                  // ordinary escapes untouched
  };
  for (const auto& c : cases) {
    const auto v = ParseFirst(c.text);
    ASSERT_TRUE(v.ok()) << c.text << ": " << v.error().text();
    EXPECT_EQ(v->as_array().at(0).as_string(), c.want) << c.text;
  }
  // Same length as the escape it replaces, so later errors keep their column.
  EXPECT_EQ(ParseFirst(R"({"a":"\ud83d",})").error().text().substr(0, 33), "invalid JSON at line 1, column 15");
}

TEST(ParseWhole, RefusesAnythingButWhiteSpaceAfterTheValue) {
  EXPECT_TRUE(ParseWhole(" {} \n").ok());
  const auto v = ParseWhole("{} x");
  ASSERT_FALSE(v.ok());
  EXPECT_TRUE(v.error().text().starts_with("invalid JSON at line 1, column 4: ")) << v.error().text();
}

// The nesting limit lies somewhere between these two depths; the exact figure is not fixed by this
// test.
TEST(ParseFirst, AcceptsDeepButBoundedNesting) {
  const auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(ParseFirst(nested(200)).ok());
  EXPECT_FALSE(ParseFirst(nested(5000)).ok());
}

// Text such as 1e400 has to get through the parser first, as Parsed would otherwise report it; the
// refusal belongs to the conversion. A number written with a point or exponent is refused even
// when its value is whole, so 5.0 and 2.5 fail with different messages.
TEST(ToInt64, AcceptsOnlyIntegersWithin64Bits) {
  const std::string field = R"(json: "handshake_timeout_secs" )";
  const struct {
    std::string_view text;
    std::int64_t want;
    std::string_view error;  // after the field, or empty for success
  } cases[] = {
      {"42", 42, ""},
      {"-3", -3, ""},
      {"-0", 0, ""},
      {"null", 0, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775808", 0, "must be an integer within 64 bits"},
      {"-9223372036854775809", 0, "must be an integer within 64 bits"},
      {"1e400", 0, "must be an integer within 64 bits"},
      {"2.5", 0, "must be an integer, not a fraction"},
      {"1e3", 0, "must be a plain integer, without a decimal point or exponent"},
      {"5.0", 0, "must be a plain integer, without a decimal point or exponent"},
      {R"("5")", 0, "must be an integer, not a string"},
      {"true", 0, "must be an integer, not a boolean"},
      {"[5]", 0, "must be an integer, not a list"},
      {"{}", 0, "must be an integer, not an object"},
  };
  for (const auto& c : cases) {
    const auto n = ToInt64(Parsed(c.text), "handshake_timeout_secs");
    if (c.error.empty()) {
      ASSERT_TRUE(n.ok()) << c.text << ": " << n.error().text();
      EXPECT_EQ(*n, c.want) << c.text;
    } else {
      ASSERT_FALSE(n.ok()) << c.text;
      EXPECT_EQ(n.error().text(), field + std::string(c.error)) << c.text;
    }
  }
}

TEST(ToValue, ConvertsNullToZeroAndNamesTheWrongKind) {
  EXPECT_EQ(*ToString(Parsed(R"("lobby")"), "name"), "lobby");
  EXPECT_EQ(*ToString(nullptr, "name"), "");
  EXPECT_EQ(ToString(Parsed("[]"), "name").error().text(), R"(json: "name" must be a string, not a list)");

  EXPECT_TRUE(*ToBool(true, "send_proxy_protocol"));
  EXPECT_FALSE(*ToBool(nullptr, "send_proxy_protocol"));
  EXPECT_EQ(ToBool(1, "send_proxy_protocol").error().text(),
            R"(json: "send_proxy_protocol" must be true or false, not a number)");

  // A null element becomes an empty string and is not dropped, so the list keeps its length and
  // positions.
  EXPECT_EQ(*ToStringList(Parsed(R"(["a", null, "b"])"), "domains"), (std::vector<std::string>{"a", "", "b"}));
  EXPECT_TRUE(ToStringList(nullptr, "domains")->empty());
  EXPECT_EQ(ToStringList(Parsed("{}"), "servers").error().text(), R"(json: "servers" must be a list, not an object)");
  // The index in the message counts from 0: the 7 is the second element, hence domains[1].
  EXPECT_EQ(ToStringList(Parsed(R"(["a", 7])"), "domains").error().text(),
            R"(json: "domains[1]" must be a string, not a number)");
}

// A small record decoded the way configuration records are.
class DecodeObjectTest : public ::testing::Test {
 protected:
  corvane::Status decode(std::string_view text, std::string_view context = {}) {
    return DecodeObject(Parsed(text), fields_, context);
  }

  // These starting values differ from what a null converts to ("" and 0), so a test can tell a
  // member that was left alone from one that was assigned null.
  std::string bind_ = "unset";
  std::int64_t timeout_ = -1;
  std::string kelvin_;
  // The callbacks hold this and write straight into the fixture, so decode changes the fields
  // above as a side effect.
  const FieldSpec fields_[3] = {
      {"bind", [this](const bj::value& v) { return Assign(bind_, ToString(v, "bind")); }},
      {"handshake_timeout_secs",
       [this](const bj::value& v) { return Assign(timeout_, ToInt64(v, "handshake_timeout_secs")); }},
      {"kelvin", [this](const bj::value& v) { return Assign(kelvin_, ToString(v, "kelvin")); }},
  };

 private:
  // Leaves the field as it was when the conversion failed, and passes the error up unchanged.
  template <class T>
  static corvane::Status Assign(T& field, corvane::Result<T> r) {
    if (!r) return r.error();
    field = std::move(*r);
    return {};
  }
};

TEST_F(DecodeObjectTest, MatchesNamesExactlyThenIgnoringCase) {
  ASSERT_TRUE(decode(R"({"Bind": ":1", "HANDSHAKE_timeout_SECS": 7})").ok());
  EXPECT_EQ(bind_, ":1");
  EXPECT_EQ(timeout_, 7);
  // The literal is split because the e after \xAA is a hexadecimal digit and would be read as part
  // of the escape.
  ASSERT_TRUE(decode("{\"\xE2\x84\xAA"
                     "elvin\": \"K\"}")
                  .ok());  // KELVIN SIGN folds to k
  EXPECT_EQ(kelvin_, "K");
}

// The entry differing in case is listed first, so a search that took the first match ignoring case
// would call the wrong callback.
TEST_F(DecodeObjectTest, PrefersTheExactMatch) {
  bool upperSeen = false;
  std::string lower;
  const FieldSpec fields[] = {
      {"Name",
       [&](const bj::value&) {
         upperSeen = true;
         return corvane::Status();
       }},
      {"name",
       [&](const bj::value& v) {
         lower = *ToString(v, "name");
         return corvane::Status();
       }},
  };
  ASSERT_TRUE(DecodeObject(Parsed(R"({"name": "lobby"})"), fields).ok());
  EXPECT_EQ(lower, "lobby");
  EXPECT_FALSE(upperSeen);
}

// The name is quoted with its quote mark and line feed escaped, which keeps the message on one
// line.
TEST_F(DecodeObjectTest, RefusesUnknownMembersByQuotedName) {
  EXPECT_EQ(decode(R"({"bindx": ":1"})").error().text(), R"(json: unknown field "bindx")");
  EXPECT_EQ(decode(R"({"a\"b\n": 1})").error().text(), R"(json: unknown field "a\"b\n")");
}

// A null member must not reach its callback, since ToString would turn it into "" and overwrite
// "unset".
TEST_F(DecodeObjectTest, LeavesNullMembersAndNullObjectsAlone) {
  ASSERT_TRUE(decode(R"({"bind": null})").ok());
  ASSERT_TRUE(decode("null").ok());
  EXPECT_EQ(bind_, "unset");
  EXPECT_EQ(timeout_, -1);
}

// Both members are wrong. The error follows the order of the input, where the timeout comes first,
// and not the order of the field table, where bind does.
TEST_F(DecodeObjectTest, PassesOnTheFirstFieldError) {
  EXPECT_EQ(decode(R"({"handshake_timeout_secs": 2.5, "bind": 3})").error().text(),
            R"(json: "handshake_timeout_secs" must be an integer, not a fraction)");
}

TEST_F(DecodeObjectTest, RefusesAValueThatIsNotAnObject) {
  EXPECT_EQ(decode("[]").error().text(), "json: expected an object, not a list");
  // With a context the message names the value by its path; without one it speaks of an object in
  // general.
  EXPECT_EQ(decode(R"("x")", "servers[0]").error().text(), R"(json: "servers[0]" must be an object, not a string)");
}

}  // namespace
