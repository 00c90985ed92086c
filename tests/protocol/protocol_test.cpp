/*
 * Pins the exact bytes and texts of the protocol helpers: VarInts, frames, the handshake, the
 * status exchange, login disconnects, backend addresses and error codes. Expected packets are
 * mostly spelled out byte by byte, so that an encoder is not checked against itself. The decoding
 * helpers for a handshake and a status burst return an empty value for whatever they do not take
 * whole, and the tests hold them to that for cut-short and wrong input alike.
 */
#include "protocol/protocol.hpp"

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "protocol/error.hpp"

namespace corvane::protocol {
namespace {

Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }

struct VarIntCase {
  std::int32_t value;
  Bytes bytes;
  friend void PrintTo(const VarIntCase& c, std::ostream* os) { *os << c.value; }
};

class VarIntTable : public ::testing::TestWithParam<VarIntCase> {};

TEST_P(VarIntTable, AppendsTheEncoding) {
  Bytes buf{0xAA};  // appends, keeping what is there
  AppendVarInt(buf, GetParam().value);
  Bytes expected{0xAA};
  expected.insert(expected.end(), GetParam().bytes.begin(), GetParam().bytes.end());
  EXPECT_EQ(buf, expected);
}

// Seven bits go in each byte, lowest first, and the high bit says that another byte follows: 300
// is 0x2C + 2 * 128, hence AC 02. Values on both sides of 127/128 catch a wrong length. Negative
// values are encoded as unsigned 32-bit numbers and so take five bytes, the last of which carries
// only four bits. The smallest value is written as a subtraction because 2147483648 does not fit
// an int.
INSTANTIATE_TEST_SUITE_P(Protocol, VarIntTable,
                         ::testing::Values(VarIntCase{0, {0x00}}, VarIntCase{1, {0x01}}, VarIntCase{127, {0x7F}},
                                           VarIntCase{128, {0x80, 0x01}}, VarIntCase{255, {0xFF, 0x01}},
                                           VarIntCase{300, {0xAC, 0x02}}, VarIntCase{767, {0xFF, 0x05}},
                                           VarIntCase{25565, {0xDD, 0xC7, 0x01}},
                                           VarIntCase{2147483647, {0xFF, 0xFF, 0xFF, 0xFF, 0x07}},
                                           VarIntCase{-1, {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
                                           VarIntCase{-2147483647 - 1, {0x80, 0x80, 0x80, 0x80, 0x08}}));

TEST(Frame, PrefixesTheBodyLength) {
  EXPECT_EQ(Frame({}), Bytes{0x00});

  // Starts as 130 bytes of body filler; the first two are then overwritten with the length prefix.
  Bytes expected(2 + 128, 0x42);
  expected[0] = 0x80;  // 128 needs two VarInt bytes
  expected[1] = 0x01;
  EXPECT_EQ(Frame(Bytes(128, 0x42)), expected);
}

// The length 8 counts what follows it: 1 for the id, 2 for the version, 2 for the host, 2 for the
// port and 1 for the state. The port is a fixed two-byte field, unlike the VarInts around it.
TEST(BuildHandshake, EncodesTheProbeHandshake) {
  const Bytes expected{
      0x08,        // frame length
      0x00,        // packet id
      0xFF, 0x05,  // protocol version 767
      0x01, 0x61,  // host "a"
      0x63, 0xDD,  // port 25565, big-endian
      0x01,        // next state: status
  };
  EXPECT_EQ(BuildHandshake(767, "a", 25565, 1), expected);
}

TEST(BuildHandshake, EncodesNegativeNumbersInFiveBytes) {
  const Bytes expected{
      0x0E,                          // frame length
      0x00,                          // packet id
      0xFF, 0xFF, 0xFF, 0xFF, 0x0F,  // protocol version -1
      0x00,                          // empty host
      0x00, 0x01,                    // port 1
      0x80, 0x80, 0x80, 0x80, 0x08,  // next state INT32_MIN
  };
  EXPECT_EQ(BuildHandshake(-1, "", 1, -2147483647 - 1), expected);
}

TEST(DecodeHandshakeFrame, TakesAWholeFrameAndNothingAfterIt) {
  Bytes bytes = BuildHandshake(767, "play.example.com", 25565, 2);
  const std::size_t frame = bytes.size();
  bytes.insert(bytes.end(), {0x05, 0x00, 0x03, 'A', 'l', 'x'});  // the login start behind it

  const auto framed = DecodeHandshakeFrame(bytes);
  ASSERT_TRUE(framed);
  // frameSize counts the length prefix too, so it is the offset at which the login start begins.
  EXPECT_EQ(framed->frameSize, frame);
  EXPECT_EQ(framed->handshake.Host, "play.example.com");
  EXPECT_EQ(framed->handshake.NextState, 2);

  // The longest frame ReadHandshake takes fits the peek buffer.
  const Bytes longest = BuildHandshake(767, std::string(1024 - 8, 'h'), 25565, 2);
  // Besides the host, the body has 8 bytes: id 1, version 2, host length 2, port 2 and next state
  // 1. A host of 1016 bytes therefore gives a body of 1024, and the two-byte prefix makes the
  // frame 1026 bytes long.
  ASSERT_EQ(longest.size(), kLongestHandshakeFrame);
  EXPECT_TRUE(DecodeHandshakeFrame(longest));
}

TEST(DecodeHandshakeFrame, LeavesEverythingElseToTheReader) {
  const Bytes whole = BuildHandshake(767, "a", 25565, 1);
  // 81 08 is 1 + 8 * 128 = 1025, one more than the longest body taken above. Incomplete and
  // invalid input look the same in the result, so a caller cannot learn from it whether more bytes
  // would help.
  const struct {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"nothing", {}},
      {"prefix cut short", {0x80}},
      {"body cut short", Bytes(whole.begin(), whole.end() - 1)},
      {"legacy ping", {0xFE, 0x01, 0xFA}},
      {"length zero", {0x00, 0x00}},
      {"length 1025", {0x81, 0x08, 0x00}},
      {"not packet zero", {0x02, 0x01, 0x00}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(DecodeHandshakeFrame(c.bytes)) << c.what;
  }
}

TEST(StatusResponse, FramesTheTextAsAStringPacketExactlyAsGiven) {
  const Bytes expected = {0x07, 0x00, 0x05, '{', 0xFF, '"', 'a', '}'};  // length 7, id 0, String of 5 bytes
  // The escaped quote after \xff also ends the hex escape; with the letter a directly behind it,
  // the compiler would read one longer escape.
  EXPECT_EQ(StatusResponse("{\xff\"a}"), expected);                     // a byte that is not UTF-8 goes out as it is
  // A text of 200 bytes takes a two-byte String length and frame length.
  const Bytes big = StatusResponse(std::string(200, 'x'));
  ASSERT_EQ(big.size(), 2 + 1 + 2 + 200u);
  // The String length covers the 200 bytes of text (C8 01 is 72 + 128); the frame length adds the
  // packet id and the two bytes of that String length: 1 + 2 + 200 = 203.
  EXPECT_EQ(Bytes(big.begin(), big.begin() + 5), (Bytes{0xCB, 0x01, 0x00, 0xC8, 0x01}));  // 203, id 0, 200
}

TEST(PongForStatusBurst, EchoesThePing) {
  // The two-byte status request and the ten-byte ping sit in one buffer. The pong equals the ping
  // frame, with the same length, id and payload, and the stray byte does not stop the match.
  const Bytes burst = {0x01, 0x00, 0x09, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 0x42};  // a stray byte after
  const auto pong = PongForStatusBurst(burst);
  ASSERT_TRUE(pong);
  const StatusBurstPong expected = {0x09, 0x01, 1, 2, 3, 4, 5, 6, 7, 8};  // the pong echoes the payload
  EXPECT_EQ(*pong, expected);
}

TEST(PongForStatusBurst, LeavesEverythingElseToTheExchange) {
  // Each case departs from the expected burst in one place, such as a payload of seven bytes where
  // eight are needed, or a ping length of 10 that its nine payload bytes do fill.
  const struct {
    const char* what;
    Bytes bytes;
  } cases[] = {
      {"nothing", {}},
      {"the request alone", {0x01, 0x00}},
      {"the ping cut short", {0x01, 0x00, 0x09, 0x01, 1, 2, 3, 4, 5, 6, 7}},
      {"a request with a body", {0x02, 0x00, 0x00, 0x09, 0x01, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"not the status request", {0x01, 0x01, 0x09, 0x01, 1, 2, 3, 4, 5, 6, 7, 8}},
      {"a ping of another length", {0x01, 0x00, 0x0A, 0x01, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"not a ping", {0x01, 0x00, 0x09, 0x02, 1, 2, 3, 4, 5, 6, 7, 8}},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(PongForStatusBurst(c.bytes)) << c.what;
  }
}

TEST(StatusJSON, WritesSortedCompactDocumentWithEscapes) {
  EXPECT_EQ(StatusJSON(767, "Corvane", "A & B", 0, 0),
            R"({"description":{"text":"A \u0026 B"},"players":{"max":0,"online":0},)"
            R"("version":{"name":"Corvane","protocol":767}})");
}

TEST(StatusJSON, WritesPlayersMaxBeforeOnline) {
  // The online count is passed before the maximum, but the document has them the other way round.
  // Different numbers are needed here, since two zeros would hide a swap.
  const std::string doc = StatusJSON(767, "1.21", "hi", 3, 20);
  EXPECT_NE(doc.find(R"("players":{"max":20,"online":3})"), std::string::npos) << doc;
}

TEST(LoginDisconnect, FramesTheTextComponent) {
  Bytes expected{
      0x10,  // frame length 16
      0x00,  // packet id
      0x0E,  // String length 14
  };
  const Bytes json = bytesOf(R"({"text":"bye"})");
  expected.insert(expected.end(), json.begin(), json.end());
  // Guards the expected bytes themselves: the three bytes in front and 14 of JSON make 17, one
  // more than the frame length, which does not count itself.
  ASSERT_EQ(expected.size(), 17u);
  EXPECT_EQ(LoginDisconnect("bye"), expected);
}

TEST(LoginDisconnect, EscapesTheMessage) {
  const Bytes packet = LoginDisconnect("<\"\n>");
  // Skips the frame length, packet id and String length, which take one byte each as long as the
  // packet stays this short.
  const std::string text(packet.begin() + 3, packet.end());
  EXPECT_EQ(text, R"({"text":"\u003c\"\n\u003e"})");
}

struct SplitCase {
  std::string_view address;
  std::string_view host;
  std::uint16_t port;
  friend void PrintTo(const SplitCase& c, std::ostream* os) { *os << c.address; }
};

class SplitBackendAddressTable : public ::testing::TestWithParam<SplitCase> {};

TEST_P(SplitBackendAddressTable, GivesHostAndPort) {
  const auto got = SplitBackendAddress(GetParam().address);
  EXPECT_EQ(got.host, GetParam().host);
  EXPECT_EQ(got.port, GetParam().port);
}

// An address splits only at a single colon outside brackets, and the brackets are dropped from the
// host. One sign before the digits is accepted, two are not. Wrapping and overflow differ: 65537
// becomes 65537 - 65536 = 1, while a number of twenty digits gives 0.
INSTANTIATE_TEST_SUITE_P(Protocol, SplitBackendAddressTable,
                         ::testing::Values(
                             // No port, or not splittable: the whole address with the default port.
                             SplitCase{"10.0.0.5", "10.0.0.5", 25565}, SplitCase{"a:b:c", "a:b:c", 25565},
                             SplitCase{"[::1", "[::1", 25565},
                             SplitCase{"mc.example.com:25570", "mc.example.com", 25570},
                             SplitCase{"[::1]:25566", "::1", 25566},
                             // Not a decimal number: 0.
                             SplitCase{"a:abc", "a", 0}, SplitCase{"a:", "a", 0}, SplitCase{"a:0x10", "a", 0},
                             SplitCase{"a:+-1", "a", 0}, SplitCase{"a:99999999999999999999", "a", 0},
                             // A number keeps its low 16 bits.
                             SplitCase{"a:+80", "a", 80}, SplitCase{"a:65537", "a", 1}, SplitCase{"a:-1", "a", 65535}));

TEST(ProtocolErrors, CategoryGivesTheFixedTexts) {
  EXPECT_EQ(make_error_code(Errc::varint_too_long).message(), "varint too long");
  EXPECT_EQ(make_error_code(Errc::legacy_ping).message(), "legacy ping");
  EXPECT_EQ(make_error_code(Errc::invalid_handshake_length).message(), "invalid handshake length");
  EXPECT_EQ(make_error_code(Errc::expected_handshake_packet).message(), "expected handshake packet");
  EXPECT_EQ(make_error_code(Errc::invalid_host_length).message(), "invalid host length");
  EXPECT_EQ(make_error_code(Errc::invalid_packet_length).message(), "invalid packet length");
  EXPECT_EQ(make_error_code(Errc::bad_status_request).message(), "bad status request");
  EXPECT_EQ(make_error_code(Errc::unexpected_packet_id).message(), "unexpected packet id");
  EXPECT_EQ(make_error_code(Errc::bad_status_string).message(), "bad status string");
}

TEST(ProtocolErrors, LegacyPingIsRecognisedByCodeNotText) {
  EXPECT_TRUE(IsLegacyPing(Error(make_error_code(Errc::legacy_ping))));
  // An error with the same words but without the code must not count, so rewording a message
  // cannot change how a ping is handled.
  EXPECT_FALSE(IsLegacyPing(Error("legacy ping")));
  EXPECT_FALSE(IsLegacyPing(Error(make_error_code(Errc::varint_too_long))));
}

}  // namespace
}  // namespace corvane::protocol
