/*
 * Tests the reading of PROXY protocol headers, versions 1 and 2, which stand before the game's
 * handshake on a connection. ScanProxyHeader judges a buffer and reports it as Complete,
 * Incomplete or Malformed. ReadProxyHeader waits on a socket until a header is whole, fails or
 * runs out of time, and TakeWholeProxyHeader takes one only if it has already arrived. The socket
 * tests also count the bytes left behind, because the handshake after the header must stay in the
 * socket for its own reader.
 */
#include "protocol/proxy_header_read.hpp"

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "support/proxy_v2_bytes.hpp"
#include "support/run_coro.hpp"
#include "support/socket_pair.hpp"

namespace corvane::protocol {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using Bytes = std::vector<std::uint8_t>;
using corvane::testing::RunCoro;
using namespace std::chrono_literals;

ProxyHeaderScan scan(const Bytes& b) { return ScanProxyHeader(b); }
Bytes text(std::string_view s) { return Bytes(s.begin(), s.end()); }
tcp::endpoint at(std::string_view addr, unsigned short port) { return {asio::ip::make_address(addr), port}; }

// 28 bytes long: 12 of signature, 4 of version, command, family and block length, and 12 of IPv4
// addresses and ports. The tests below cut it at offsets that rely on this layout.
const Bytes& kV2Ipv4 = corvane::testing::kProxyV2Ipv4;

TEST(ScanProxyHeader, ReadsVersion2Ipv4AndStopsAtItsEnd) {
  Bytes withHandshake = kV2Ipv4;
  withHandshake.push_back(0x17);  // the handshake frame that follows is not looked at
  const ProxyHeaderScan s = scan(withHandshake);
  ASSERT_EQ(s.kind, ProxyHeaderScan::Complete) << s.error;
  EXPECT_EQ(s.size, 28u);
  EXPECT_EQ(s.addresses.source, at("203.0.113.7", 51234));
  EXPECT_EQ(s.addresses.destination, at("198.51.100.10", 25565));
}

TEST(ScanProxyHeader, ReadsVersion2Ipv6AndSkipsTLVs) {
  const Bytes b = {
      0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a,  // signature
      0x21,                                                                    // version 2, PROXY
      0x21,                                                                    // TCP over IPv6
      0x00, 0x2b,  // address block: 36 bytes and a 7-byte TLV
      0x20, 0x01, 0x0d, 0xb8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x01,  // source 2001:db8::1
      0x20, 0x01, 0x0d, 0xb8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
      0x00, 0x00, 0x00, 0x10,                   // destination 2001:db8::10
      0x9c, 0x40,                               // source port 40000
      0x63, 0xdd,                               // destination port 25565
      0x04, 0x00, 0x04, 'n',  'o',  'o',  'p',  // TLV: NOOP, 4 bytes
  };
  const ProxyHeaderScan s = scan(b);
  ASSERT_EQ(s.kind, ProxyHeaderScan::Complete) << s.error;
  // The size covers the TLV as well: 16 fixed bytes and the declared 43 (0x2b). Leaving out the
  // TLV's 7 bytes would make a reader take them for the start of the handshake.
  EXPECT_EQ(s.size, 59u);
  EXPECT_EQ(s.addresses.source, at("2001:db8::1", 40000));
  EXPECT_EQ(s.addresses.destination, at("2001:db8::10", 25565));
}

TEST(ScanProxyHeader, LocalAndOtherFamiliesMeanTheConnectionsOwnAddresses) {
  const Bytes signature = {0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a};
  // The declared block still counts towards the size even though its contents are not used: 16 +
  // 12 = 28 with an IPv4 block, 16 + 2 = 18 for the unix one. That block is too short for an
  // address but is no error, since no address is read from it.
  const struct {
    const char* what;
    Bytes rest;  // after the signature
    std::size_t size;
  } cases[] = {
      {"LOCAL, no block", {0x20, 0x00, 0x00, 0x00}, 16},
      {"LOCAL with an IPv4 block", {0x20, 0x11, 0x00, 0x0c, 1, 2, 3, 4, 5, 6, 7, 8, 0, 1, 0, 2}, 28},
      {"PROXY, UNSPEC", {0x21, 0x00, 0x00, 0x00}, 16},
      {"PROXY, UDP over IPv4", {0x21, 0x12, 0x00, 0x0c, 1, 2, 3, 4, 5, 6, 7, 8, 0, 1, 0, 2}, 28},
      {"PROXY, unix stream, short block", {0x21, 0x31, 0x00, 0x02, 'a', 0}, 18},
  };
  for (const auto& c : cases) {
    Bytes b = signature;
    b.insert(b.end(), c.rest.begin(), c.rest.end());
    const ProxyHeaderScan s = scan(b);
    ASSERT_EQ(s.kind, ProxyHeaderScan::Complete) << c.what << ": " << s.error;
    EXPECT_EQ(s.size, c.size) << c.what;
    // Empty optionals, rather than zero endpoints, tell the caller that the header named no
    // address.
    EXPECT_FALSE(s.addresses.source) << c.what;
    EXPECT_FALSE(s.addresses.destination) << c.what;
  }
}

TEST(ScanProxyHeader, RefusesBadVersion2Headers) {
  const Bytes signature = {0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a};
  // The version is the high half of the first byte after the signature and the command the low
  // half, so 0x22 is version 2 with command 2. The first four cases carry no block at all: they
  // must be refused on the 16 fixed bytes, without waiting for the rest. An IPv4 block needs 12
  // bytes and an IPv6 one 36, which is why 12 bytes are too short in the last case.
  const struct {
    Bytes rest;
    std::string error;
  } cases[] = {
      {{0x11, 0x11, 0x00, 0x0c}, "proxy header: version 1"},
      {{0x31, 0x11, 0x00, 0x0c}, "proxy header: version 3"},
      {{0x22, 0x11, 0x00, 0x0c}, "proxy header: unknown command 2"},
      {{0x21, 0x11, 0x08, 0x01}, "proxy header: address block of 2049 bytes, over 2048"},
      {{0x21, 0x11, 0x00, 0x04, 1, 2, 3, 4}, "proxy header: address block too short"},
      {{0x21, 0x21, 0x00, 0x0c, 1, 2, 3, 4, 5, 6, 7, 8, 0, 1, 0, 2}, "proxy header: address block too short"},
  };
  for (const auto& c : cases) {
    Bytes b = signature;
    b.insert(b.end(), c.rest.begin(), c.rest.end());
    const ProxyHeaderScan s = scan(b);
    EXPECT_EQ(s.kind, ProxyHeaderScan::Malformed) << c.error;
    EXPECT_EQ(s.error, c.error);
  }
  EXPECT_EQ(scan({0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0b}).error,
            "proxy header: bad signature");
  // Three bytes are enough for a refusal: the third should be 0x0d. A wrong signature is reported
  // at the first byte that differs, not once 12 have come.
  EXPECT_EQ(scan({0x0d, 0x0a, 0x0a}).error, "proxy header: bad signature");
  // A game handshake where the header should be.
  EXPECT_EQ(scan({0x17, 0x00, 0xff, 0x05}).error, "proxy header: missing");
}

TEST(ScanProxyHeader, EveryTruncationIsIncomplete) {
  // The longest header accepted: its block length 0x0800 is 2048, the limit itself, which makes
  // 2064 bytes in all.
  const Bytes largest = [] {
    Bytes b = {0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a, 0x21, 0x11, 0x08, 0x00};
    Bytes block(2048, 0);
    b.insert(b.end(), block.begin(), block.end());
    return b;
  }();
  for (const Bytes* header : {&kV2Ipv4, &largest}) {
    // Starts at no bytes at all and stops one short of the whole header. A Malformed result
    // anywhere in between would drop a client whose header merely arrives in pieces.
    for (std::size_t n = 0; n < header->size(); ++n) {
      EXPECT_EQ(scan(Bytes(header->begin(), header->begin() + n)).kind, ProxyHeaderScan::Incomplete) << n;
    }
    EXPECT_EQ(scan(*header).kind, ProxyHeaderScan::Complete);
  }
  const Bytes v1 = text("PROXY TCP4 203.0.113.7 198.51.100.10 51234 25565\r\n");
  // The last prefix lacks only the line feed, so a carriage return alone must not end the line.
  for (std::size_t n = 0; n < v1.size(); ++n) {
    EXPECT_EQ(scan(Bytes(v1.begin(), v1.begin() + n)).kind, ProxyHeaderScan::Incomplete) << n;
  }
}

TEST(ScanProxyHeader, ReadsVersion1Lines) {
  // What follows UNKNOWN is skipped without being parsed: the text in the last case is not a valid
  // address, and the line is still Complete.
  const struct {
    std::string_view line;
    std::optional<tcp::endpoint> source, destination;
  } cases[] = {
      {"PROXY TCP4 203.0.113.7 198.51.100.10 51234 25565\r\n", at("203.0.113.7", 51234), at("198.51.100.10", 25565)},
      {"PROXY TCP6 2001:db8::1 2001:db8::10 40000 25565\r\n", at("2001:db8::1", 40000), at("2001:db8::10", 25565)},
      {"PROXY UNKNOWN\r\n", std::nullopt, std::nullopt},
      {"PROXY UNKNOWN ffff:f...f:ffff ffff:f...f:ffff 65535 65535\r\n", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    Bytes b = text(c.line);
    b.push_back(0x17);  // the handshake that follows
    const ProxyHeaderScan s = scan(b);
    ASSERT_EQ(s.kind, ProxyHeaderScan::Complete) << c.line << s.error;
    // The line's size includes its CRLF but not the 0x17 behind it.
    EXPECT_EQ(s.size, c.line.size());
    EXPECT_EQ(s.addresses.source, c.source) << c.line;
    EXPECT_EQ(s.addresses.destination, c.destination) << c.line;
  }
}

// "PROXY UNKNOWN " and `filler` x's, then `end`. (Built by appending: g++ 12 warns
// falsely of bounds on a literal added to a string.)
std::string unknownLine(std::size_t filler, std::string_view end = {}) {
  std::string line = "PROXY UNKNOWN ";
  line.append(filler, 'x').append(end);
  return line;
}

TEST(ScanProxyHeader, RefusesBadVersion1Lines) {
  // The fields are checked strictly: exactly one space between them, no more and no fewer than
  // expected, addresses of the family that is named, and ports from 0 to 65535 without a sign. A
  // wrong first word is refused before any line feed has come, as PROXX shows.
  const struct {
    std::string line;
    std::string error;
  } cases[] = {
      {"PROXY TCP4 203.0.113.7 198.51.100.10 51234 25565\n", "proxy header: line without CRLF"},
      {"PROXY TCP4 203.0.113.7 198.51.100.10 51234\r\n", "proxy header: malformed line"},
      {"PROXY TCP4 203.0.113.7 198.51.100.10 51234 25565 7\r\n", "proxy header: malformed line"},
      {"PROXY TCP4 2001:db8::1 198.51.100.10 51234 25565\r\n", "proxy header: malformed line"},
      {"PROXY TCP6 203.0.113.7 2001:db8::10 51234 25565\r\n", "proxy header: malformed line"},
      {"PROXY TCP4 203.0.113.7 198.51.100.10 65536 25565\r\n", "proxy header: malformed line"},
      {"PROXY TCP4 203.0.113.7 198.51.100.10 -1 25565\r\n", "proxy header: malformed line"},
      {"PROXY TCP4  203.0.113.7 198.51.100.10 1 25565\r\n", "proxy header: malformed line"},
      {"PROXY UDP4 203.0.113.7 198.51.100.10 1 25565\r\n", "proxy header: unknown protocol"},
      {"PROXX TCP4", "proxy header: bad signature"},
      // Longer than a version 1 line may be, and still no line feed.
      {unknownLine(93), "proxy header: line too long"},
  };
  for (const auto& c : cases) {
    const ProxyHeaderScan s = scan(text(c.line));
    EXPECT_EQ(s.kind, ProxyHeaderScan::Malformed) << c.line;
    EXPECT_EQ(s.error, c.error) << c.line;
  }
  // One byte shorter, a line without one may still end within the limit.
  EXPECT_EQ(scan(text(unknownLine(92))).kind, ProxyHeaderScan::Incomplete);
  // "PROXY UNKNOWN " has 14 characters, so this line is 14 + 91 + 2 = 107 bytes, the longest
  // allowed. With 93 fillers there are 107 bytes and still no line feed, which is too long; with
  // 92 there are 106, and one more byte may still end the line.
  EXPECT_EQ(scan(text(unknownLine(91, "\r\n"))).kind, ProxyHeaderScan::Complete);
}

using corvane::testing::SocketPair;

TEST(ReadProxyHeader, TakesExactlyTheHeaderWhetherWholeOrInPieces) {
  // The first piece is the whole stream of 31 bytes, then a cut inside the 12-byte signature, then
  // one at byte 14, inside the fixed part and before the block length is known.
  for (const std::size_t firstPiece : {kV2Ipv4.size() + 3, std::size_t{5}, std::size_t{14}}) {
    asio::io_context ctx;
    SocketPair pair(ctx);
    Bytes stream = kV2Ipv4;
    stream.insert(stream.end(), {0x17, 0x00, 0xff});  // the handshake's first bytes
    pair.send(Bytes(stream.begin(), stream.begin() + static_cast<std::ptrdiff_t>(firstPiece)));
    asio::steady_timer later(ctx, 20ms);
    // The rest is sent from a timer on the same context, so it goes out only while the context
    // runs, after the reader has found the first piece too short. The handler holds references to
    // the pair, the stream and the piece size, all of which live until the end of the loop body.
    later.async_wait(
        [&](auto) { pair.send(Bytes(stream.begin() + static_cast<std::ptrdiff_t>(firstPiece), stream.end())); });
    if (firstPiece > stream.size()) later.cancel();

    auto read = RunCoro(ctx, ReadProxyHeader(pair.player, std::chrono::steady_clock::now() + 5s));
    ASSERT_TRUE(read.ok()) << firstPiece << ": " << read.error().text();
    EXPECT_EQ(read->source, at("203.0.113.7", 51234));
    EXPECT_EQ(read->destination, at("198.51.100.10", 25565));
    // The last bytes may still be on their way when the header is complete, so the count is taken
    // only once they have arrived.
    pair.awaitQueued(ctx, 3);
    EXPECT_EQ(pair.waiting(), 3u) << firstPiece;  // the handshake is untouched
  }
}

TEST(ReadProxyHeader, ReadsAVersion1LineThatArrivesInPieces) {
  asio::io_context ctx;
  SocketPair pair(ctx);
  // The cut falls inside the source address: "203.0.1" and "13.7" have to be joined before
  // anything is parsed.
  pair.send(text("PROXY TCP4 203.0.1"));
  asio::steady_timer later(ctx, 20ms);
  later.async_wait([&](auto) { pair.send(text("13.7 198.51.100.10 51234 25565\r\n\x17")); });
  auto read = RunCoro(ctx, ReadProxyHeader(pair.player, std::chrono::steady_clock::now() + 5s));
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(read->source, at("203.0.113.7", 51234));
  pair.awaitQueued(ctx, 1);
  // Only the 0x17 is left. A reader that took whatever was there in search of the line feed would
  // have swallowed it.
  EXPECT_EQ(pair.waiting(), 1u);
}

TEST(ReadProxyHeader, FailsOnTruncationTimeOutAndGarbage) {
  {
    asio::io_context ctx;
    SocketPair pair(ctx);
    pair.send(Bytes(kV2Ipv4.begin(), kV2Ipv4.begin() + 20));
    // Closes only the sending side after 20 of the 28 bytes. The end of the stream has to be
    // reported at once as a truncated header, not as a timeout five seconds later.
    pair.peer.shutdown(tcp::socket::shutdown_send);
    auto read = RunCoro(ctx, ReadProxyHeader(pair.player, std::chrono::steady_clock::now() + 5s));
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().text(), "proxy header: truncated");
  }
  {
    asio::io_context ctx;
    SocketPair pair(ctx);
    pair.send(Bytes(kV2Ipv4.begin(), kV2Ipv4.begin() + 20));  // then silence
    auto read = RunCoro(ctx, ReadProxyHeader(pair.player, std::chrono::steady_clock::now() + 50ms));
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().text(), "proxy header: i/o timeout");
    // After a timeout the player's connection is closed, so a caller cannot go on using it.
    EXPECT_FALSE(pair.player.isOpen());
  }
  {
    asio::io_context ctx;
    SocketPair pair(ctx);
    // These four bytes already rule out a header, so the error is "missing" although the peer
    // stays open and more could come.
    pair.send({0x17, 0x00, 0xff, 0x05});
    auto read = RunCoro(ctx, ReadProxyHeader(pair.player, std::chrono::steady_clock::now() + 5s));
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().text(), "proxy header: missing");
  }
}

TEST(TakeWholeProxyHeader, TakesAWholeHeaderAndLeavesAPartOneUntouched) {
  asio::io_context ctx;
  SocketPair pair(ctx);
  pair.send(Bytes(kV2Ipv4.begin(), kV2Ipv4.begin() + 20));
  // TakeWholeProxyHeader does not wait for bytes, so the test must do so first; otherwise the
  // result would depend on how fast they arrive.
  pair.awaitQueued(ctx, 20);
  // An empty result means "not yet". Since the 20 bytes stay queued, a later call or the waiting
  // reader can start again from the first byte.
  EXPECT_FALSE(TakeWholeProxyHeader(pair.player));
  EXPECT_EQ(pair.waiting(), 20u);  // nothing taken

  pair.send({kV2Ipv4.begin() + 20, kV2Ipv4.end()});
  pair.send({0x17, 0x00});
  // Waits for 28 + 2 = 30 bytes, the 20 left from before included.
  pair.awaitQueued(ctx, kV2Ipv4.size() + 2);
  const auto taken = TakeWholeProxyHeader(pair.player);
  ASSERT_TRUE(taken);
  ASSERT_TRUE(taken->ok()) << taken->error().text();
  EXPECT_EQ((*taken)->source, at("203.0.113.7", 51234));
  EXPECT_EQ(pair.waiting(), 2u);

  SocketPair garbage(ctx);
  garbage.send({0x17, 0x00, 0xff, 0x05});
  garbage.awaitQueued(ctx, 4);
  const auto refused = TakeWholeProxyHeader(garbage.player);
  // A malformed header is an answer too: the optional is filled and holds an error, unlike the
  // empty one for a header that is still incomplete.
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->error().text(), "proxy header: missing");
}

}  // namespace
}  // namespace corvane::protocol
