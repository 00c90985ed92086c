/*
 * Runs the protocol's coroutines over a connected pair of in-memory streams and checks three
 * things: the result, the bytes left unread and the bytes written to the other end. A test
 * normally queues the peer's bytes first and then calls run, which blocks until the operation
 * ends, so nothing can be sent while it is in progress. Closing the peer after queueing lets the
 * operation meet the end of the stream instead of waiting. Parameterized tables hold the variants
 * of one behaviour, and the last test uses a real TCP socket, because closing at the deadline is
 * checked there.
 */
#include "protocol/stream.hpp"

#include <chrono>
#include <cstdint>
#include <exception>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include "protocol/error.hpp"
#include "protocol/protocol.hpp"

namespace corvane::protocol {
namespace {

namespace asio = boost::asio;
using TestStream = boost::beast::test::stream;

std::string textOf(const Bytes& b) { return std::string(b.begin(), b.end()); }
Bytes bytesOf(std::string_view s) { return Bytes(s.begin(), s.end()); }
// Takes the first vector by value and appends to that copy, so shared constants such as
// kStatusRequest can be passed without being changed.
Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// A handshake frame whose body is the worked example's fields padded with filler bytes
// up to bodyLength (at least 7).
Bytes paddedHandshake(std::size_t bodyLength) {
  // These eight bytes are packet id 0, version 767, host "a", port 25565 and next state 1. The
  // filler comes after the last field, so it lengthens the frame without changing what is decoded.
  Bytes body{0x00, 0xFF, 0x05, 0x01, 'a', 0x63, 0xDD, 0x01};
  body.resize(bodyLength, 0xEE);
  return Frame(body);
}

// Runs each operation on an io_context of its own until it completes. `in` is the
// stream under test; `peer` is its other end, which reads what `in` writes.
class ProtocolStream : public ::testing::Test {
 protected:
  ProtocolStream() { in_.connect(peer_); }

  // The inner coroutine refers to op and result in this stack frame. That holds only because
  // ioc_.run() blocks here until the work is done; returning earlier would leave it with dangling
  // references.
  template <class T>
  T run(asio::awaitable<T> op) {
    // The optional allows a T without a default constructor and also records whether the operation
    // ever produced a value.
    std::optional<T> result;
    asio::co_spawn(
        ioc_, [&]() -> asio::awaitable<void> { result.emplace(co_await std::move(op)); },
        [](std::exception_ptr e) {
          // Rethrowing from the completion handler carries the exception out of ioc_.run() and
          // into the test body, where the test framework reports it. Ignoring it would hide the
          // cause of the failure.
          if (e) std::rethrow_exception(e);
        });
    ioc_.run();
    // A context that has run out of work stays stopped, and a further run() would return at once.
    // Restarting lets one test call run several times, as the handshake-and-login test does.
    ioc_.restart();
    if (!result) throw std::logic_error("operation did not complete");
    return std::move(*result);
  }

  // Queues bytes for `in` to read, then the end of the stream.
  void sendThenClose(const Bytes& bytes) {
    // The order matters: bytes written before the close can still be read, and the end of the
    // stream is seen only after them.
    send(bytes);
    peer_.close();
  }
  // The synchronous write finishes before any operation starts, and this overload throws if it
  // fails.
  void send(const Bytes& bytes) { asio::write(peer_, asio::buffer(bytes)); }

  // What `in` has not read yet.
  std::string unread() const { return std::string(in_.str()); }
  // What `in` wrote to its peer.
  std::string written() const { return std::string(peer_.str()); }

  // Declared before the streams because they are constructed from it; members are destroyed in
  // reverse order, so it also outlives them.
  asio::io_context ioc_;
  TestStream in_{ioc_};
  TestStream peer_{ioc_};
};

// --- readVarInt ---

struct DecodeCase {
  Bytes bytes;
  std::int32_t value;
  // The test framework finds this by argument-dependent lookup and prints the expected number for
  // a failing case instead of a dump of the object.
  friend void PrintTo(const DecodeCase& c, std::ostream* os) { *os << c.value; }
};

// WithParamInterface adds only GetParam. The fixture already derives from ::testing::Test, so
// TestWithParam would bring in that base a second time.
class ReadVarIntTable : public ProtocolStream, public ::testing::WithParamInterface<DecodeCase> {};

TEST_P(ReadVarIntTable, DecodesAndTakesOnlyItsBytes) {
  // The extra 0xAA stands for whatever follows on the wire. Finding it still unread shows that
  // decoding stopped at the first byte without a continuation bit.
  sendThenClose(concat(GetParam().bytes, {0xAA}));
  Bytes capture;
  const auto got = run(readVarInt(in_, &capture));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, GetParam().value);
  // The capture holds the bytes as received, not a re-encoding: for 80 00 it must keep both bytes
  // although the value 0 fits in one.
  EXPECT_EQ(capture, GetParam().bytes);
  EXPECT_EQ(unread(), "\xAA");
}

// Each byte gives seven bits, lowest group first: DD C7 01 is 93 + 71 * 128 + 1 * 16384 = 25565.
// Four bytes fill 28 bits, so the fifth supplies the top four, and FF FF FF FF 0F sets all 32
// bits, which is -1. The minimum is spelled as a subtraction because 2147483648 does not fit a
// 32-bit int.
INSTANTIATE_TEST_SUITE_P(Protocol, ReadVarIntTable,
                         ::testing::Values(DecodeCase{{0x00}, 0}, DecodeCase{{0x01}, 1}, DecodeCase{{0x7F}, 127},
                                           DecodeCase{{0x80, 0x01}, 128}, DecodeCase{{0xFF, 0x01}, 255},
                                           DecodeCase{{0xAC, 0x02}, 300}, DecodeCase{{0xFF, 0x05}, 767},
                                           DecodeCase{{0xDD, 0xC7, 0x01}, 25565},
                                           DecodeCase{{0xFF, 0xFF, 0xFF, 0xFF, 0x07}, 2147483647},
                                           DecodeCase{{0xFF, 0xFF, 0xFF, 0xFF, 0x0F}, -1},
                                           DecodeCase{{0x80, 0x80, 0x80, 0x80, 0x08}, -2147483647 - 1},
                                           // The fifth byte's bits 4 to 6 do not fit and are dropped.
                                           DecodeCase{{0xFF, 0xFF, 0xFF, 0xFF, 0x7F}, -1},
                                           // Non-minimal encodings are accepted.
                                           DecodeCase{{0x80, 0x00}, 0}));

TEST_F(ProtocolStream, ReadVarIntRefusesAFifthContinuationByte) {
  // The fifth byte still asks for another one. The refusal must come at that point, without taking
  // the sixth, so 01 remains in the stream.
  sendThenClose({0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  const auto got = run(readVarInt(in_));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "varint too long");
  EXPECT_EQ(got.error().code(), Errc::varint_too_long);
  EXPECT_EQ(unread(), "\x01");
}

TEST_F(ProtocolStream, ReadVarIntPassesOnTheStreamError) {
  // 0x80 announces a further byte that never arrives. The caller must see the end of the stream,
  // not varint_too_long.
  sendThenClose({0x80});
  const auto got = run(readVarInt(in_));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code(), asio::error::eof);
}

// --- ReadHandshake ---

TEST_F(ProtocolStream, ReadHandshakeDecodesTheProbeHandshake) {
  // The prefix 08 counts the eight bytes after it: id 00, version FF 05 (127 + 5 * 128 = 767),
  // host length 01, 'a' (0x61), port 63 DD and next state 01.
  const Bytes frame{0x08, 0x00, 0xFF, 0x05, 0x01, 0x61, 0x63, 0xDD, 0x01};
  sendThenClose(frame);
  const auto got = run(ReadHandshake(in_));
  ASSERT_TRUE(got.status.ok()) << got.status.error().text();
  EXPECT_EQ(got.handshake.ProtocolVersion, 767);
  EXPECT_EQ(got.handshake.Host, "a");
  EXPECT_EQ(got.handshake.Port, 25565);
  EXPECT_EQ(got.handshake.NextState, 1);
  EXPECT_TRUE(got.handshake.IsStatus());
  EXPECT_EQ(got.raw, frame);
}

TEST_F(ProtocolStream, ReadHandshakeKeepsHostBytesAndUnusualValuesAsSent) {
  // The length is given explicitly because the text contains a zero byte, where a plain C string
  // would end: 17 characters, the zero, "fml" and 0xFF make 22.
  const std::string host("Play.Example.COM.\0fml\xff", 22);
  // A negative version, the highest port and a next state of 7 are passed through rather than
  // refused; judging them is left to the caller.
  const Bytes frame = BuildHandshake(-5, host, 65535, 7);
  sendThenClose(frame);
  const auto got = run(ReadHandshake(in_));
  ASSERT_TRUE(got.status.ok()) << got.status.error().text();
  EXPECT_EQ(got.handshake.ProtocolVersion, -5);
  EXPECT_EQ(got.handshake.Host, host);
  EXPECT_EQ(got.handshake.Port, 65535);
  EXPECT_EQ(got.handshake.NextState, 7);
  EXPECT_FALSE(got.handshake.IsStatus());
  EXPECT_EQ(got.raw, frame);
}

TEST_F(ProtocolStream, ReadHandshakeLeavesEverythingAfterTheFrameUnread) {
  const Bytes frame = BuildHandshake(767, "mc.example.com", 25565, 2);
  const Bytes login{0x05, 0x00, 0x03, 'b', 'o', 'b'};
  // One write, as a client sends handshake and login start together.
  sendThenClose(concat(frame, login));

  const auto got = run(ReadHandshake(in_));
  ASSERT_TRUE(got.status.ok()) << got.status.error().text();
  EXPECT_EQ(got.raw, frame);

  // Reading exactly the login's size succeeds only if ReadHandshake took no byte beyond its frame.
  // Any read-ahead would leave this read short and end it with an error.
  Bytes rest(login.size());
  // as_tuple returns the error code as a value instead of throwing. The lambda is a named local
  // because the coroutine uses its captures until run returns.
  auto read = [&]() -> asio::awaitable<boost::system::error_code> {
    auto [ec, n] = co_await asio::async_read(in_, asio::buffer(rest), asio::as_tuple(asio::use_awaitable));
    co_return ec;
  };
  EXPECT_FALSE(run(read()));
  EXPECT_EQ(rest, login);
}

TEST_F(ProtocolStream, ReadHandshakeKeepsExtraBodyBytesInRaw) {
  // The length 0A counts ten bytes: eight for the fields, then AB CD. Those two belong to the
  // frame and must be kept in raw, while 0x99 lies outside it and must stay unread.
  const Bytes frame{0x0A, 0x00, 0xFF, 0x05, 0x01, 0x61, 0x63, 0xDD, 0x01, 0xAB, 0xCD};
  sendThenClose(concat(frame, {0x99}));
  const auto got = run(ReadHandshake(in_));
  ASSERT_TRUE(got.status.ok()) << got.status.error().text();
  EXPECT_EQ(got.handshake.Host, "a");
  EXPECT_EQ(got.handshake.NextState, 1);
  EXPECT_EQ(got.raw, frame);
  EXPECT_EQ(unread(), "\x99");
}

TEST_F(ProtocolStream, ReadHandshakeAcceptsTheLongestFrame) {
  // 1024 is the largest accepted body length; the TooLong case below refuses 1025. Its prefix 80
  // 08 decodes as 0 + 8 * 128.
  const Bytes frame = paddedHandshake(1024);
  ASSERT_EQ(frame.size(), 1026u);  // 80 08 prefix
  sendThenClose(frame);
  const auto got = run(ReadHandshake(in_));
  ASSERT_TRUE(got.status.ok()) << got.status.error().text();
  EXPECT_EQ(got.raw, frame);
}

// raw must be a prefix of input: it is what the reader had consumed when it refused, and the test
// works out the unread remainder from its size.
struct RefusedCase {
  const char* name;
  Bytes input;
  std::string text;
  Errc code;
  Bytes raw;
  friend void PrintTo(const RefusedCase& c, std::ostream* os) { *os << c.name; }
};

class ReadHandshakeRefuses : public ProtocolStream, public ::testing::WithParamInterface<RefusedCase> {};

TEST_P(ReadHandshakeRefuses, WithTheTextAndTheBytesTaken) {
  const auto& c = GetParam();
  // A trailing marker proves that nothing past the refusal point was read.
  sendThenClose(concat(c.input, {0x99}));
  const auto got = run(ReadHandshake(in_));
  ASSERT_FALSE(got.status.ok());
  EXPECT_EQ(got.status.error().text(), c.text);
  EXPECT_EQ(got.status.error().code(), c.code);
  EXPECT_EQ(got.raw, c.raw);
  // Expects the part of the input beyond raw, then the marker. Together with the check on raw,
  // this accounts for every byte that was sent.
  EXPECT_EQ(unread(),
            textOf(Bytes(c.input.begin() + static_cast<std::ptrdiff_t>(c.raw.size()), c.input.end())) + "\x99");
}

// Where the refusal happens decides raw. A bad length is refused before any body is read, so raw
// holds the prefix alone; a bad field is found only once the body has been read, so raw holds the
// whole frame. 81 08 is 1 + 8 * 128 = 1025. FE 01 would decode to 254, an acceptable length, so
// the legacy test has to come before the length is used.
INSTANTIATE_TEST_SUITE_P(
    Protocol, ReadHandshakeRefuses,
    ::testing::Values(
        RefusedCase{"ZeroLength", {0x00}, "invalid handshake length 0", Errc::invalid_handshake_length, {0x00}},
        RefusedCase{
            "TooLong", {0x81, 0x08}, "invalid handshake length 1025", Errc::invalid_handshake_length, {0x81, 0x08}},
        RefusedCase{"Negative",
                    {0xFF, 0xFF, 0xFF, 0xFF, 0x0F},
                    "invalid handshake length -1",
                    Errc::invalid_handshake_length,
                    {0xFF, 0xFF, 0xFF, 0xFF, 0x0F}},
        RefusedCase{"LengthVarIntTooLong",
                    {0x81, 0x81, 0x81, 0x81, 0x81},
                    "varint too long",
                    Errc::varint_too_long,
                    {0x81, 0x81, 0x81, 0x81, 0x81}},
        // The old server-list ping: 0xFE reads as a VarInt continuation, so one more
        // byte is taken before the test.
        RefusedCase{"LegacyPing", {0xFE, 0x01, 0xFA, 0x00, 0x0B}, "legacy ping", Errc::legacy_ping, {0xFE, 0x01}},
        RefusedCase{"NotPacketZero",
                    {0x04, 0x01, 0x00, 0x00, 0x01},
                    "expected handshake packet",
                    Errc::expected_handshake_packet,
                    {0x04, 0x01, 0x00, 0x00, 0x01}},
        RefusedCase{"PacketIdCutShort",
                    {0x01, 0x80},
                    "expected handshake packet",
                    Errc::expected_handshake_packet,
                    {0x01, 0x80}},
        // Host length 2 with 4 bytes after it: one more than room for port and next state.
        RefusedCase{"HostOverrunsPort",
                    {0x07, 0x00, 0x00, 0x02, 'a', 0x63, 0xDD, 0x01},
                    "invalid host length",
                    Errc::invalid_host_length,
                    {0x07, 0x00, 0x00, 0x02, 'a', 0x63, 0xDD, 0x01}},
        RefusedCase{"NegativeHostLength",
                    {0x0A, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x63, 0xDD, 0x01},
                    "invalid host length",
                    Errc::invalid_host_length,
                    {0x0A, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F, 0x63, 0xDD, 0x01}}),
    [](const auto& info) { return std::string(info.param.name); });

// The accepting side of the host length limit. HostOverrunsPort sends the same layout with length
// 2 and is refused, because only two bytes would remain where three are needed.
TEST_F(ProtocolStream, ReadHandshakeAcceptsAHostThatLeavesExactlyPortAndNextState) {
  // Host length 1 with 4 bytes after it: the host, two port bytes, one next-state byte.
  const Bytes frame{0x07, 0x00, 0x00, 0x01, 'a', 0x63, 0xDD, 0x02};
  sendThenClose(frame);
  const auto got = run(ReadHandshake(in_));
  ASSERT_TRUE(got.status.ok()) << got.status.error().text();
  EXPECT_EQ(got.handshake.Host, "a");
  EXPECT_EQ(got.handshake.NextState, 2);
}

// Two different shortages give the same eof code: a field that runs out inside a complete body,
// and a stream that ends before the body is complete. The size of raw tells them apart.
TEST_F(ProtocolStream, ReadHandshakeGivesTheStreamErrorWhenCutShort) {
  // The next-state VarInt runs past the body.
  sendThenClose({0x06, 0x00, 0x00, 0x00, 0x63, 0xDD, 0x80});
  const auto inside = run(ReadHandshake(in_));
  ASSERT_FALSE(inside.status.ok());
  EXPECT_EQ(inside.status.error().code(), asio::error::eof);
  // One prefix byte plus the six body bytes: the body was read in full before the next-state field
  // failed.
  EXPECT_EQ(inside.raw.size(), 7u);

  // The stream ends inside the body: raw holds the length prefix only.
  TestStream shortIn(ioc_);
  // The explicit length is needed because the second byte is zero. The prefix promises nine bytes
  // and only two follow.
  shortIn.append(std::string_view("\x09\x00\xFF", 3));
  // This stream has no peer, so the end of its input is signalled directly.
  shortIn.close_remote();
  const auto body = run(ReadHandshake(shortIn));
  ASSERT_FALSE(body.status.ok());
  EXPECT_EQ(body.status.error().code(), asio::error::eof);
  EXPECT_EQ(body.raw, Bytes{0x09});
}

// --- ServeStatus ---

// The client's status request: frame length 1, packet id 0.
const Bytes kStatusRequest{0x01, 0x00};
// A status text with a byte that is not UTF-8: it must go out unchanged.
constexpr std::string_view kStatusText = "{\xff}";
// Its status response: frame length 5, packet id 0, String length 3, the text.
const Bytes kStatusResponse{0x05, 0x00, 0x03, '{', 0xFF, '}'};

struct PingCase {
  const char* name;
  Bytes afterRequest;  // what the client sends after its status request, then closes
  Bytes pong;          // what the server must write after the status response
  friend void PrintTo(const PingCase& c, std::ostream* os) { *os << c.name; }
};

class ServeStatusPing : public ProtocolStream, public ::testing::WithParamInterface<PingCase> {};

TEST_P(ServeStatusPing, AnswersThePingOrEndsQuietly) {
  sendThenClose(concat(kStatusRequest, GetParam().afterRequest));
  const auto got = run(ServeStatus(in_, kStatusText));
  // Success is expected in every row, even without a pong: once the status has been sent, a
  // missing or unsuitable ping merely ends the exchange.
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(written(), textOf(concat(kStatusResponse, GetParam().pong)));
}

// A pong is the ping frame echoed whole. The three-byte row shows that the payload need not be
// eight bytes. In PingTooLong, 0x21 is 33: one id byte and 32 payload bytes, which gets no answer.
// NotAPing has an ordinary length but packet id 2.
INSTANTIATE_TEST_SUITE_P(
    Protocol, ServeStatusPing,
    ::testing::Values(
        PingCase{"EightBytePing", {0x09, 0x01, 1, 2, 3, 4, 5, 6, 7, 8}, {0x09, 0x01, 1, 2, 3, 4, 5, 6, 7, 8}},
        PingCase{"ThreeBytePing", {0x04, 0x01, 0xAA, 0xBB, 0xCC}, {0x04, 0x01, 0xAA, 0xBB, 0xCC}},
        PingCase{"PingTooLong", concat({0x21, 0x01}, Bytes(32, 0x00)), {}},
        PingCase{"NotAPing", {0x09, 0x02, 1, 2, 3, 4, 5, 6, 7, 8}, {}}, PingCase{"ClientClosesAfterResponse", {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// ServeStatusResponse takes a complete frame, whereas ServeStatus takes the text. Giving it the
// output of StatusResponse must put the same bytes on the wire, so neither the length nor the
// packet id may be added twice.
TEST_F(ProtocolStream, ServeStatusResponseWritesTheFrameItIsGivenAsItIs) {
  sendThenClose(concat(kStatusRequest, {0x09, 0x01, 1, 2, 3, 4, 5, 6, 7, 8}));
  const Bytes response = StatusResponse(kStatusText);
  const auto got = run(ServeStatusResponse(in_, response));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(written(), textOf(concat(kStatusResponse, {0x09, 0x01, 1, 2, 3, 4, 5, 6, 7, 8})));
}

TEST_F(ProtocolStream, ServeStatusIgnoresAPayloadAfterTheRequestId) {
  // Frame length 3 covers the id and two further bytes. They must be consumed with the request;
  // otherwise AA would be taken as the start of the next frame.
  sendThenClose({0x03, 0x00, 0xAA, 0xBB});
  const auto got = run(ServeStatus(in_, kStatusText));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(written(), textOf(kStatusResponse));
}

TEST_F(ProtocolStream, ServeStatusRefusesABadRequestAndWritesNothing) {
  for (const Bytes& request : {concat({0x11, 0x00}, Bytes(16, 0x00)),  // frame length 17
                               Bytes{0x01, 0x01},                      // packet id 1
                               Bytes{}}) {                             // nothing at all
    // Each request needs a new pair, since closing the peer ends the stream for good.
    TestStream in(ioc_);
    TestStream peer(ioc_);
    in.connect(peer);
    asio::write(peer, asio::buffer(request));
    peer.close();
    const auto got = run(ServeStatus(in, kStatusText));
    ASSERT_FALSE(got.ok());
    // Even the row that sends nothing yields this error, so a stream that ends before the request
    // is not reported as eof here, unlike in QueryStatus.
    EXPECT_EQ(got.error().text(), "bad status request");
    EXPECT_EQ(got.error().code(), Errc::bad_status_request);
    // Nothing may be written before the request has been accepted.
    EXPECT_EQ(peer.str(), "");
  }
}

// --- QueryStatus ---

// What the probe must send for host "a", port 25565: the handshake, then the request.
const Bytes kProbe{0x08, 0x00, 0xFF, 0x05, 0x01, 0x61, 0x63, 0xDD, 0x01, 0x01, 0x00};
// Only an upper bound: the tests that use it queue the answer or the close beforehand and do not
// wait it out. The deadline tests pass 50 ms instead.
constexpr auto kTimeout = std::chrono::seconds(10);

TEST_F(ProtocolStream, QueryStatusSendsTheProbeAndGivesTheStatusText) {
  // Frame length 10, packet id 0, String length 7, the text, one ignored byte.
  send(concat({0x0A, 0x00, 0x07}, concat(bytesOf(R"({"x":1})"), {0xEE})));
  // The peer is still open, so the call has to finish by frame length alone and cannot rely on the
  // end of the stream.
  const auto got = run(QueryStatus(in_, "a", 25565, kTimeout));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(*got, R"({"x":1})");
  EXPECT_EQ(written(), textOf(kProbe));
}

TEST_F(ProtocolStream, QueryStatusAcceptsTheLargestResponse) {
  // One id byte, three bytes of string length and 1048572 characters make 1048576, the largest
  // accepted body. FrameTooLong below announces one byte more.
  const std::string text(1048572, 'x');
  Bytes body{0x00};
  AppendVarInt(body, static_cast<std::int32_t>(text.size()));
  body.insert(body.end(), text.begin(), text.end());
  ASSERT_EQ(body.size(), 1048576u);
  send(Frame(body));
  const auto got = run(QueryStatus(in_, "a", 25565, kTimeout));
  ASSERT_TRUE(got.ok()) << got.error().text();
  EXPECT_EQ(got->size(), text.size());
}

// The code is a general error_code rather than Errc because the rows mix protocol errors with
// stream errors from asio.
struct QueryFailCase {
  const char* name;
  Bytes response;  // what the server sends before it closes
  std::string text;
  boost::system::error_code code;
  friend void PrintTo(const QueryFailCase& c, std::ostream* os) { *os << c.name; }
};

class QueryStatusFails : public ProtocolStream, public ::testing::WithParamInterface<QueryFailCase> {};

TEST_P(QueryStatusFails, WithTheText) {
  sendThenClose(GetParam().response);
  const auto got = run(QueryStatus(in_, "a", 25565, kTimeout));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code(), GetParam().code);
  // Rows for stream errors give no text and are checked by code alone, as the wording of those
  // messages belongs to the library or the platform.
  if (!GetParam().text.empty()) {
    EXPECT_EQ(got.error().text(), GetParam().text);
  }
}

// The limit is checked on the prefix alone: 81 80 40 is 1 + 0 + 64 * 16384 = 1048577, and no body
// follows. NoStringLength and ClosedInsideBody differ in what ran out: a complete frame without
// its string is bad_status_string, while a stream that ends three bytes before the announced five
// is eof.
INSTANTIATE_TEST_SUITE_P(
    Protocol, QueryStatusFails,
    ::testing::Values(
        // 1048577 = 81 80 40: one more than the limit.
        QueryFailCase{"FrameTooLong",
                      {0x81, 0x80, 0x40},
                      "invalid packet length 1048577",
                      make_error_code(Errc::invalid_packet_length)},
        QueryFailCase{"EmptyFrame", {0x00}, "invalid packet length 0", make_error_code(Errc::invalid_packet_length)},
        QueryFailCase{"NotPacketZero",
                      {0x03, 0x01, 0x01, 'x'},
                      "unexpected packet id 1",
                      make_error_code(Errc::unexpected_packet_id)},
        QueryFailCase{"StringPastTheEnd",
                      {0x04, 0x00, 0x05, 'a', 'b'},
                      "bad status string",
                      make_error_code(Errc::bad_status_string)},
        QueryFailCase{"NegativeStringLength",
                      {0x06, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x0F},
                      "bad status string",
                      make_error_code(Errc::bad_status_string)},
        QueryFailCase{"NoStringLength", {0x01, 0x00}, "bad status string", make_error_code(Errc::bad_status_string)},
        // Stream errors come back unchanged.
        QueryFailCase{"ClosedBeforeAnswer", {}, "", asio::error::eof},
        QueryFailCase{"ClosedInsideBody", {0x05, 0x00, 0x03}, "", asio::error::eof}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProtocolStream, QueryStatusGivesUpOnASilentServerAtTheDeadline) {
  // Nothing is queued and the peer stays open, so only the timer can end the read. The result must
  // be timed_out, not the code of the cancelled read.
  const auto got = run(QueryStatus(in_, "a", 25565, std::chrono::milliseconds(50)));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code(), asio::error::timed_out);
  // The probe went out before the wait began, so the time was spent on the answer and not on the
  // sending.
  EXPECT_EQ(written(), textOf(kProbe));
}

TEST_F(ProtocolStream, QueryStatusClosesATcpConnectionAtTheDeadline) {
  // Port 0 lets the system pick a free port, which local_endpoint then reports, so the test does
  // not depend on a fixed one.
  asio::ip::tcp::acceptor listener(ioc_, {asio::ip::address_v4::loopback(), 0});
  asio::ip::tcp::socket socket(ioc_);
  socket.connect(listener.local_endpoint());  // the kernel completes it; nobody answers
  const auto got = run(QueryStatus(socket, "a", 25565, std::chrono::milliseconds(50)));
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().code(), asio::error::timed_out);
  // After a timeout the socket is closed, not just idle: a caller cannot use the same connection
  // for another query.
  EXPECT_FALSE(socket.is_open());
}

}  // namespace
}  // namespace corvane::protocol
