#include "proxy/greeting.hpp"

#include <array>
#include <chrono>

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "support/run_coro.hpp"

namespace corvane::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using corvane::testing::RunCoro;
using namespace std::chrono_literals;

// A login handshake for play.example.com:25565, protocol 767, as a frame.
const protocol::Bytes kFrame = {
    0x17,        // frame length: 23
    0x00,        // packet id
    0xff, 0x05,  // protocol version 767
    0x10,        // host length: 16
    'p',  'l',  'a', 'y', '.', 'e', 'x', 'a', 'm', 'p', 'l', 'e', '.', 'c', 'o', 'm', 0x63, 0xdd,  // port 25565
    0x02,                                                                                          // next state: login
};

// A connected pair on loopback: the sender writes, the player end is read.
struct SocketPair {
  explicit SocketPair(asio::io_context& ctx) : sender(ctx), player(ctx) {
    tcp::acceptor acceptor(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    sender.connect(acceptor.local_endpoint());
    player = acceptor.accept();
    player.non_blocking(true);
  }
  void send(const protocol::Bytes& bytes) { asio::write(sender, asio::buffer(bytes)); }
  std::size_t waiting() {
    asio::socket_base::bytes_readable readable;
    player.io_control(readable);
    return readable.get();
  }
  tcp::socket sender;
  tcp::socket player;
};

// Waits until the player end has n bytes queued: loopback delivers a write at once, but
// the test must not assume when.
void awaitQueued(asio::io_context& ctx, SocketPair& pair, std::size_t n) {
  while (pair.waiting() < n) {
    pair.player.wait(tcp::socket::wait_read);
    ctx.poll();
  }
}

TEST(ReadGreeting, LeavesAWholeFrameUnreadInTheSocket) {
  asio::io_context ctx;
  SocketPair pair(ctx);
  protocol::Bytes withLogin = kFrame;
  withLogin.push_back(0x42);  // the first byte of the login start that follows
  pair.send(withLogin);
  awaitQueued(ctx, pair, withLogin.size());

  auto greeting = RunCoro(ctx, ReadGreeting(pair.player, std::chrono::steady_clock::now() + 5s));
  ASSERT_TRUE(greeting.ok()) << greeting.error().text();
  EXPECT_EQ(greeting->handshake.Host, "play.example.com");
  EXPECT_EQ(greeting->handshake.ProtocolVersion, 767);
  EXPECT_EQ(greeting->unread, kFrame.size());
  EXPECT_TRUE(greeting->raw.empty());
  EXPECT_EQ(pair.waiting(), withLogin.size());  // nothing was taken

  TakeUnreadGreeting(pair.player, *greeting);
  EXPECT_EQ(greeting->unread, 0u);
  EXPECT_EQ(pair.waiting(), 1u);  // exactly the frame was taken
}

TEST(ReadGreeting, ReadsAFrameThatArrivesInPiecesAndNoByteBeyondIt) {
  asio::io_context ctx;
  SocketPair pair(ctx);
  pair.send(protocol::Bytes(kFrame.begin(), kFrame.begin() + 5));
  awaitQueued(ctx, pair, 5);
  asio::steady_timer later(ctx, 20ms);
  later.async_wait([&](auto) {
    protocol::Bytes rest(kFrame.begin() + 5, kFrame.end());
    rest.push_back(0x42);
    pair.send(rest);
  });

  auto greeting = RunCoro(ctx, ReadGreeting(pair.player, std::chrono::steady_clock::now() + 5s));
  ASSERT_TRUE(greeting.ok()) << greeting.error().text();
  EXPECT_EQ(greeting->handshake.Host, "play.example.com");
  // Part of a frame is read for real, exactly up to its end.
  EXPECT_EQ(greeting->unread, 0u);
  EXPECT_EQ(greeting->raw, kFrame);
  awaitQueued(ctx, pair, 1);
  EXPECT_EQ(pair.waiting(), 1u);
}

TEST(ReadGreeting, FailsAndClosesWhenTheTimeLimitPasses) {
  asio::io_context ctx;
  SocketPair pair(ctx);
  pair.send(protocol::Bytes(kFrame.begin(), kFrame.begin() + 3));  // then silence
  auto greeting = RunCoro(ctx, ReadGreeting(pair.player, std::chrono::steady_clock::now() + 50ms));
  ASSERT_FALSE(greeting.ok());
  EXPECT_EQ(greeting.error().text(), "read: i/o timeout");
  EXPECT_FALSE(pair.player.is_open());
}

TEST(ReadGreeting, GivesTheReadersErrorForABadFrame) {
  asio::io_context ctx;
  SocketPair pair(ctx);
  pair.send({0xfe, 0x01});  // a legacy server-list ping
  auto greeting = RunCoro(ctx, ReadGreeting(pair.player, std::chrono::steady_clock::now() + 5s));
  ASSERT_FALSE(greeting.ok());
  EXPECT_EQ(greeting.error().text(), "legacy ping");
}

// The status request and the ping behind the handshake (the frame's next state does not
// matter to the answer).
const protocol::Bytes kStatusBurst = {0x01, 0x00, 0x09, 0x01, 1, 2, 3, 4, 5, 6, 7, 8};

// kFrame with next state 1 (status) in place of login.
protocol::Bytes statusFrame() { return protocol::BuildHandshake(767, "play.example.com", 25565, 1); }

// Both ways in: the burst seen by ReadGreeting's look, and a greeting that knows only
// the frame's size (the burst is then looked for).
TEST(AnswerWaitingStatus, AnswersAWaitingBurstAndTakesExactlyIt) {
  for (const bool throughReadGreeting : {true, false}) {
    asio::io_context ctx;
    SocketPair pair(ctx);
    protocol::Bytes sent = statusFrame();
    sent.insert(sent.end(), kStatusBurst.begin(), kStatusBurst.end());
    sent.push_back(0x42);  // a byte beyond the exchange stays
    pair.send(sent);
    awaitQueued(ctx, pair, sent.size());
    Greeting greeting{{}, {}, kFrame.size()};
    if (throughReadGreeting) {
      auto read = RunCoro(ctx, ReadGreeting(pair.player, std::chrono::steady_clock::now() + 5s));
      ASSERT_TRUE(read.ok()) << read.error().text();
      EXPECT_TRUE(read->statusBurstBehind);
      greeting = std::move(*read);
    }

    const auto rest = AnswerWaitingStatus(pair.player, greeting, "{}");
    ASSERT_TRUE(rest) << throughReadGreeting;
    EXPECT_TRUE(rest->empty());
    EXPECT_EQ(greeting.unread, 0u);
    EXPECT_EQ(pair.waiting(), 1u);
    const protocol::Bytes expected = {0x04, 0x00, 0x02, '{', '}', 0x09, 0x01, 1, 2, 3, 4, 5, 6, 7, 8};
    protocol::Bytes answer(expected.size());
    asio::read(pair.sender, asio::buffer(answer));
    EXPECT_EQ(answer, expected);
  }
}

TEST(ReadGreeting, SeesNoStatusBurstBehindALogin) {
  asio::io_context ctx;
  SocketPair pair(ctx);
  protocol::Bytes sent = kFrame;
  sent.insert(sent.end(), kStatusBurst.begin(), kStatusBurst.end());
  pair.send(sent);
  awaitQueued(ctx, pair, sent.size());
  auto read = RunCoro(ctx, ReadGreeting(pair.player, std::chrono::steady_clock::now() + 5s));
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_FALSE(read->statusBurstBehind);
}

TEST(AnswerWaitingStatus, LeavesAnythingElseInTheSocket) {
  const protocol::Bytes requestAlone = {0x01, 0x00};
  const protocol::Bytes pingCutShort(kStatusBurst.begin(), kStatusBurst.end() - 1);
  for (const auto& after : {requestAlone, pingCutShort}) {
    asio::io_context ctx;
    SocketPair pair(ctx);
    protocol::Bytes sent = statusFrame();
    sent.insert(sent.end(), after.begin(), after.end());
    pair.send(sent);
    awaitQueued(ctx, pair, sent.size());
    Greeting greeting{{}, {}, kFrame.size()};

    EXPECT_FALSE(AnswerWaitingStatus(pair.player, greeting, "{}"));
    EXPECT_EQ(greeting.unread, kFrame.size());
    EXPECT_EQ(pair.waiting(), sent.size());
  }
}

}  // namespace
}  // namespace corvane::proxy
