/*
 * Checks how a player's name is read from the first bytes of a Login Start frame, without waiting
 * for the fields behind the name. LookAtLoginStartName has three outcomes that the tests keep
 * apart: an empty optional while more bytes are needed, a name, or an error. body() builds a
 * packet body and Frame() puts its length in front; one suite then feeds growing prefixes of good
 * frames, the other feeds bad input in a single call.
 */
#include "protocol/login_start.hpp"

#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/error.hpp"
#include "protocol/protocol.hpp"

namespace corvane::protocol {
namespace {

// A Login Start body as each game version writes it: the packet id, the name, then the
// fields that differ by version.
Bytes body(std::string_view name, const Bytes& after = {}) {
  // The name length goes out as one plain byte, which is a complete VarInt only up to 127. The
  // longest name built here has 64 bytes, so it holds.
  Bytes out{0x00, static_cast<std::uint8_t>(name.size())};
  out.insert(out.end(), name.begin(), name.end());
  out.insert(out.end(), after.begin(), after.end());
  return out;
}

const Bytes kNoSignature{0x00};  // 1.19: no signature data follows
const Bytes kUuid{0x06, 0x9a, 0x79, 0xf4, 0x44, 0xe9, 0x47, 0x26, 0xa5, 0xbe, 0xfc, 0xa9, 0x0e, 0x38, 0xaa, 0xf5};

struct VersionCase {
  const char* version;
  Bytes frame;
  friend void PrintTo(const VersionCase& c, std::ostream* os) { *os << c.version; }
};

class EveryVersion : public ::testing::TestWithParam<VersionCase> {};

TEST_P(EveryVersion, GivesTheNameOnceItsLastByteIsThere) {
  Bytes bytes = GetParam().frame;
  // What the client sends next must not change the answer.
  bytes.insert(bytes.end(), {0x05, 0x01, 0x02, 0x03, 0x04, 0x05});
  // This offset fits all three versions because their frame lengths (7, 8 and 23) each take one
  // VarInt byte. Byte 8 ends the whole 1.8 frame but only a third of the 24-byte 1.20.2 frame, so
  // the name has to be given before the frame is complete.
  const std::size_t nameEnd = 1 + 2 + 5;  // frame length, id, name length, "Steve"
  for (std::size_t seen = 0; seen < nameEnd; ++seen) {
    EXPECT_EQ(LookAtLoginStartName(std::span(bytes).first(seen)), std::nullopt) << seen << " bytes";
  }
  for (std::size_t seen = nameEnd; seen <= bytes.size(); ++seen) {
    const auto looked = LookAtLoginStartName(std::span(bytes).first(seen));
    // The outer optional says that there is an answer, the inner result that the answer is a name
    // and not an error.
    ASSERT_TRUE(looked && *looked) << seen << " bytes";
    EXPECT_EQ(**looked, "Steve");
  }
}

INSTANTIATE_TEST_SUITE_P(LoginStart, EveryVersion,
                         ::testing::Values(VersionCase{"1.8", Frame(body("Steve"))},
                                           VersionCase{"1.19", Frame(body("Steve", kNoSignature))},
                                           VersionCase{"1.20.2", Frame(body("Steve", kUuid))}));

TEST(LoginStart, TakesNamesOfManyByteCharactersUpToSixteenCharacters) {
  std::string name;
  for (int i = 0; i < 16; ++i) name += "\xF0\x9F\x98\x80";  // U+1F600, four bytes
  const Bytes frame = Frame(body(name, kUuid));
  const auto looked = LookAtLoginStartName(frame);
  ASSERT_TRUE(looked && *looked);
  EXPECT_EQ(**looked, name);
  // The longest name fits in one look.
  EXPECT_LE(1 + 1 + 1 + name.size(), kLoginStartLookBytes);
}

struct BadCase {
  const char* what;
  Bytes bytes;
  const char* text;
  friend void PrintTo(const BadCase& c, std::ostream* os) { *os << c.what; }
};

class BadFrames : public ::testing::TestWithParam<BadCase> {};

TEST_P(BadFrames, AreReportedWithWhatIsWrong) {
  const auto looked = LookAtLoginStartName(GetParam().bytes);
  // A bad frame has to give an answer: an empty optional would mean "send more", and the caller
  // would go on waiting.
  ASSERT_TRUE(looked.has_value());
  ASSERT_FALSE(*looked);
  EXPECT_EQ(looked->error().code(), make_error_code(Errc::bad_login_start));
  EXPECT_EQ(looked->error().text(), GetParam().text);
}

// A name of 64 bytes behind a frame length, packet id and name length each spelled in
// more bytes than their values need: its end lies beyond what one look takes.
Bytes paddedBeyondOneLook() {
  // E4 80 00 is frame length 100, 80 80 80 80 00 is packet id 0 and C0 80 80 80 00 is name length
  // 64. The name ends at byte 13 + 64 = 77, past the 70 of the expected message, yet inside the
  // declared frame, so the error is not "longer than its frame".
  Bytes out{0xE4, 0x80, 0x00, 0x80, 0x80, 0x80, 0x80, 0x00, 0xC0, 0x80, 0x80, 0x80, 0x00};
  out.resize(out.size() + 64, 'a');
  return out;
}

// Two lengths are refused on their value alone: 65 is over 16 characters of four bytes, though no
// name byte follows, and 81 40 is 1 + 64 * 128 = 8193. A negative length (-1 here) counts as an
// empty name. In 01 80 00 the packet id's second byte lies outside the one-byte frame, so the id
// cannot be read.
INSTANTIATE_TEST_SUITE_P(
    LoginStart, BadFrames,
    ::testing::Values(
        BadCase{"another packet", Frame(Bytes{0x01, 0x05, 'S', 't', 'e', 'v', 'e'}), "login start: packet id 1"},
        BadCase{"an empty name", Frame(body("")), "login start: empty name"},
        BadCase{"a negative name length", Frame(Bytes{0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F}), "login start: empty name"},
        BadCase{"a name that is not UTF-8", Frame(body("St\xC3(ve")), "login start: name not UTF-8"},
        BadCase{"seventeen characters", Frame(body("Seventeen_chars_x")),
                "login start: name longer than 16 characters"},
        BadCase{"a name length beyond sixteen characters", Frame(Bytes{0x00, 65}),
                "login start: name longer than 16 characters"},
        BadCase{"a name longer than its frame", Bytes{0x03, 0x00, 0x05, 'S', 't', 'e', 'v', 'e'},
                "login start: name longer than its frame"},
        BadCase{"a frame that ends in its packet id", Bytes{0x01, 0x80, 0x00}, "login start: packet id unreadable"},
        BadCase{"an empty frame", Bytes{0x00}, "login start: frame length 0"},
        BadCase{"a frame declared too long", Bytes{0x81, 0x40, 0x00}, "login start: frame length 8193"},
        BadCase{"a frame length of six bytes", Bytes{0x80, 0x80, 0x80, 0x80, 0x80, 0x00},
                "login start: frame length unreadable"},
        BadCase{"a name beyond one look", paddedBeyondOneLook(), "login start: name beyond the first 70 bytes"}));

}  // namespace
}  // namespace corvane::protocol
