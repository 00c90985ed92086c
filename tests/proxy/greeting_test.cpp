#include "proxy/greeting.hpp"

#include <array>
#include <chrono>

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "support/run_coro.hpp"
#include "support/socket_pair.hpp"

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

using corvane::testing::SocketPair;

TEST(ReadGreeting, LeavesAWholeFrameUnreadInTheSocket) {
  asio::io_context ctx;
  SocketPair pair(ctx);
  protocol::Bytes withLogin = kFrame;
  withLogin.push_back(0x42);  // the first byte of the login start that follows
  pair.send(withLogin);
  pair.awaitQueued(ctx, withLogin.size());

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
  pair.awaitQueued(ctx, 5);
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
  pair.awaitQueued(ctx, 1);
  EXPECT_EQ(pair.waiting(), 1u);
}

TEST(LookAtLoginName, GivesWhatTheHandshakesLookSawAndLooksAgainWhenItCouldNotTell) {
  // A Login Start for "Steve": frame length, packet id, name length, the name.
  const protocol::Bytes loginStart = {0x07, 0x00, 0x05, 'S', 't', 'e', 'v', 'e'};
  struct Case {
    const char* what;
    std::size_t sentWithHandshake;  // bytes of the Login Start there at the first look
    bool toldAtOnce;
  };
  for (const Case& c :
       {Case{"whole", loginStart.size(), true}, Case{"cut in its name", 5, false}, Case{"not begun", 0, false}}) {
    SCOPED_TRACE(c.what);
    asio::io_context ctx;
    SocketPair pair(ctx);
    protocol::Bytes first = kFrame;
    first.insert(first.end(), loginStart.begin(),
                 loginStart.begin() + static_cast<std::ptrdiff_t>(c.sentWithHandshake));
    pair.send(first);
    pair.awaitQueued(ctx, first.size());
    auto greeting = RunCoro(ctx, ReadGreeting(pair.player, std::chrono::steady_clock::now() + 5s));
    ASSERT_TRUE(greeting.ok()) << greeting.error().text();
    EXPECT_EQ(greeting->loginName.has_value(), c.toldAtOnce);
    if (!c.toldAtOnce) {
      EXPECT_EQ(LookAtLoginName(pair.player, *greeting), std::nullopt);
      pair.send(
          protocol::Bytes(loginStart.begin() + static_cast<std::ptrdiff_t>(c.sentWithHandshake), loginStart.end()));
      pair.awaitQueued(ctx, kFrame.size() + loginStart.size());
    }
    const auto looked = LookAtLoginName(pair.player, *greeting);
    ASSERT_TRUE(looked && *looked);
    EXPECT_EQ(**looked, "Steve");
    EXPECT_EQ(pair.waiting(), kFrame.size() + loginStart.size());  // nothing was taken
  }
}

TEST(ReadGreeting, FailsAndClosesWhenTheTimeLimitPasses) {
  asio::io_context ctx;
  SocketPair pair(ctx);
  pair.send(protocol::Bytes(kFrame.begin(), kFrame.begin() + 3));  // then silence
  GreetingFault fault = GreetingFault::Left;
  auto greeting = RunCoro(ctx, ReadGreeting(pair.player, std::chrono::steady_clock::now() + 50ms, &fault));
  ASSERT_FALSE(greeting.ok());
  EXPECT_EQ(greeting.error().text(), "read: i/o timeout");
  EXPECT_FALSE(pair.player.isOpen());
  EXPECT_EQ(fault, GreetingFault::TimedOut);
}

TEST(ReadGreeting, GivesTheReadersErrorForABadFrame) {
  asio::io_context ctx;
  SocketPair pair(ctx);
  pair.send({0xfe, 0x01});  // a legacy server-list ping
  GreetingFault fault = GreetingFault::Left;
  auto greeting = RunCoro(ctx, ReadGreeting(pair.player, std::chrono::steady_clock::now() + 5s, &fault));
  ASSERT_FALSE(greeting.ok());
  EXPECT_EQ(greeting.error().text(), "legacy ping");
  EXPECT_EQ(fault, GreetingFault::Malformed);
}

// A peer that leaves before its first byte tried nothing; one that leaves within the
// frame sent bytes that are no handshake.
TEST(ReadGreeting, TellsALeaveBeforeTheFirstByteFromAFrameCutShort) {
  const struct {
    const char* name;
    std::size_t sent;  // bytes of kFrame before the peer closes
    GreetingFault want;
  } cases[] = {
      {"nothing", 0, GreetingFault::Left},
      {"the length prefix", 1, GreetingFault::Malformed},
      {"part of the body", 5, GreetingFault::Malformed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    SocketPair pair(ctx);
    if (c.sent > 0) pair.send(protocol::Bytes(kFrame.begin(), kFrame.begin() + static_cast<std::ptrdiff_t>(c.sent)));
    pair.peer.shutdown(tcp::socket::shutdown_send);
    GreetingFault fault = GreetingFault::TimedOut;
    auto greeting = RunCoro(ctx, ReadGreeting(pair.player, std::chrono::steady_clock::now() + 5s, &fault));
    ASSERT_FALSE(greeting.ok());
    EXPECT_EQ(fault, c.want);
  }
}

// The status request and the ping behind the handshake (the frame's next state does not
// matter to the answer).
const protocol::Bytes kStatusBurst = {0x01, 0x00, 0x09, 0x01, 1, 2, 3, 4, 5, 6, 7, 8};

// kFrame with next state 1 (status) in place of login.
protocol::Bytes statusFrame() { return protocol::BuildHandshake(767, "play.example.com", 25565, 1); }

// The status response for the text {}.
const protocol::Bytes kTinyResponse = protocol::StatusResponse("{}");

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
    pair.awaitQueued(ctx, sent.size());
    Greeting greeting{{}, {}, kFrame.size()};
    if (throughReadGreeting) {
      auto read = RunCoro(ctx, ReadGreeting(pair.player, std::chrono::steady_clock::now() + 5s));
      ASSERT_TRUE(read.ok()) << read.error().text();
      EXPECT_TRUE(read->statusBurstBehind);
      greeting = std::move(*read);
    }

    const auto answer = AnswerWaitingStatus(pair.player, greeting, kTinyResponse);
    ASSERT_TRUE(answer) << throughReadGreeting;
    EXPECT_TRUE(answer->done());
    EXPECT_EQ(greeting.unread, 0u);
    EXPECT_EQ(pair.waiting(), 1u);
    const protocol::Bytes expected = {0x04, 0x00, 0x02, '{', '}', 0x09, 0x01, 1, 2, 3, 4, 5, 6, 7, 8};
    protocol::Bytes received(expected.size());
    asio::read(pair.peer, asio::buffer(received));
    EXPECT_EQ(received, expected);
  }
}

TEST(AnswerWaitingStatus, KeepsItsPlaceInTheSharedResponseWhenTheSocketTakesPart) {
  asio::io_context ctx;
  SocketPair pair(ctx, 4096);
  // Far more than the socket takes at once.
  const protocol::Bytes response = protocol::StatusResponse(std::string(512 * 1024, 'x'));
  protocol::Bytes sent = statusFrame();
  sent.insert(sent.end(), kStatusBurst.begin(), kStatusBurst.end());
  pair.send(sent);
  pair.awaitQueued(ctx, sent.size());
  Greeting greeting{{}, {}, kFrame.size()};

  const auto answer = AnswerWaitingStatus(pair.player, greeting, response);
  ASSERT_TRUE(answer);
  ASSERT_FALSE(answer->done());
  EXPECT_GT(answer->sent, 0u);
  ASSERT_LT(answer->sent, response.size());
  // What is left is the caller's response itself from where the socket stopped, then the
  // pong: a position, not a copy.
  const auto rest = answer->rest();
  EXPECT_EQ(rest[0].data(), response.data() + answer->sent);
  EXPECT_EQ(rest[0].size(), response.size() - answer->sent);
  EXPECT_EQ(rest[1].size(), answer->pong.size());

  // Written out, the peer gets the response and then the pong.
  protocol::Bytes expected = response;
  expected.insert(expected.end(), kStatusBurst.begin() + 2, kStatusBurst.end());
  protocol::Bytes received(expected.size());
  asio::async_read(pair.peer, asio::buffer(received), [](boost::system::error_code, std::size_t) {});
  net::TimedConn stream(pair.player, std::chrono::steady_clock::now() + 5s);
  std::size_t written = 0;
  asio::async_write(stream, rest, [&](boost::system::error_code, std::size_t n) { written = n; });
  ctx.run();
  EXPECT_EQ(written, expected.size() - answer->sent);
  EXPECT_EQ(received, expected);
}

TEST(StatusAnswer, RestStartsWhereTheSocketStopped) {
  const protocol::Bytes response(100, 0x55);
  const struct {
    std::size_t sent;
    std::size_t responseFrom;  // where the first buffer starts in the response
    std::size_t pongFrom;      // where the second starts in the pong
  } cases[] = {
      {0, 0, 0},       // nothing taken yet
      {37, 37, 0},     // inside the response
      {100, 100, 0},   // the response whole, the pong not at all
      {103, 100, 3},   // inside the pong
      {110, 100, 10},  // everything
  };
  for (const auto& c : cases) {
    const StatusAnswer answer{response, {0x09, 0x01, 1, 2, 3, 4, 5, 6, 7, 8}, c.sent};
    const auto rest = answer.rest();
    EXPECT_EQ(rest[0].data(), response.data() + c.responseFrom) << c.sent;
    EXPECT_EQ(rest[0].size(), response.size() - c.responseFrom) << c.sent;
    EXPECT_EQ(rest[1].data(), answer.pong.data() + c.pongFrom) << c.sent;
    EXPECT_EQ(rest[1].size(), answer.pong.size() - c.pongFrom) << c.sent;
    EXPECT_EQ(answer.done(), c.sent == 110) << c.sent;
  }
}

TEST(ReadGreeting, SeesNoStatusBurstBehindALogin) {
  asio::io_context ctx;
  SocketPair pair(ctx);
  protocol::Bytes sent = kFrame;
  sent.insert(sent.end(), kStatusBurst.begin(), kStatusBurst.end());
  pair.send(sent);
  pair.awaitQueued(ctx, sent.size());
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
    pair.awaitQueued(ctx, sent.size());
    Greeting greeting{{}, {}, kFrame.size()};

    EXPECT_FALSE(AnswerWaitingStatus(pair.player, greeting, kTinyResponse));
    EXPECT_EQ(greeting.unread, kFrame.size());
    EXPECT_EQ(pair.waiting(), sent.size());
  }
}

}  // namespace
}  // namespace corvane::proxy
