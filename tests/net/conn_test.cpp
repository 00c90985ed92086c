#include "net/conn.hpp"

#include <array>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "loop_kinds.hpp"
#include "support/run_coro.hpp"
#include "support/socket_pair.hpp"

namespace corvane::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using corvane::testing::OnEachLoop;
using corvane::testing::RunCoro;
using corvane::testing::SocketPair;
using Kind = IoResult::Kind;

class ConnTest : public OnEachLoop {
 protected:
  std::unique_ptr<SocketPair> pair(std::optional<int> bufferBytes = std::nullopt) {
    return std::make_unique<SocketPair>(ctx_, bufferBytes, loop_.get());
  }
};

// Every call gives nothing to read, bytes and the end of the stream as distinct
// outcomes, the same before the connection joined its loop and after.
TEST_P(ConnTest, GivesOneOutcomeForNothingBytesAndTheEnd) {
  for (const bool joined : {false, true}) {
    SCOPED_TRACE(joined ? "joined" : "not joined");
    auto p = pair();
    Conn& player = p->player;
    if (joined) {
      ASSERT_TRUE(player.watch(nullptr, 0).ok());
    }
    std::array<char, 16> into{};

    EXPECT_EQ(player.peek(asio::buffer(into)).kind, Kind::WouldBlock);
    EXPECT_EQ(player.receive(asio::buffer(into)).kind, Kind::WouldBlock);

    p->send({'a', 'b', 'c'});
    p->awaitQueued(ctx_, 3);
    EXPECT_EQ(player.peek(asio::buffer(into)).bytes, 3u);
    const IoResult two = player.receive(asio::buffer(into.data(), 2));  // a look takes nothing
    EXPECT_TRUE(two.moved());
    EXPECT_EQ(std::string(into.data(), two.bytes), "ab");
    EXPECT_EQ(player.receive(asio::buffer(into)).bytes, 1u);

    const std::array<asio::const_buffer, 2> parts{asio::buffer("xy", 2), asio::buffer("z", 1)};
    const IoResult sent = player.send(parts);
    EXPECT_TRUE(sent.moved());
    EXPECT_EQ(sent.bytes, 3u);
    std::array<char, 3> echoed{};
    asio::read(p->peer, asio::buffer(echoed));
    EXPECT_EQ(std::string(echoed.data(), 3), "xyz");

    auto local = player.localEndpoint();
    ASSERT_TRUE(local.ok());
    EXPECT_EQ(*local, p->peer.remote_endpoint());

    p->peer.shutdown(tcp::socket::shutdown_send);
    IoResult looked = player.peek(asio::buffer(into));
    for (int tries = 0; tries < 1000 && looked.wouldBlock(); ++tries) {
      std::this_thread::sleep_for(1ms);
      looked = player.peek(asio::buffer(into));
    }
    EXPECT_EQ(looked.kind, Kind::Ended);
    EXPECT_EQ(player.receive(asio::buffer(into)).kind, Kind::Ended);
    EXPECT_EQ(player.receive(asio::buffer(into)).code(), asio::error::eof);
  }
}

// Bytes that came before the connection joined are there for its first wait; a wait
// for room is over at once on a connection that can take bytes; one for bytes that do
// not come runs into its time limit.
TEST_P(ConnTest, WaitsWithinItsTimeLimit) {
  auto p = pair();
  p->send({'h', 'i'});
  p->awaitQueued(ctx_, 2);
  const auto soon = [] { return std::chrono::steady_clock::now() + 200ms; };
  Status readable = RunCoro(ctx_, p->player.wait(Want::Read, soon()));
  EXPECT_TRUE(readable.ok()) << readable.error().text();
  Status writable = RunCoro(ctx_, p->player.wait(Want::Write, soon()));
  EXPECT_TRUE(writable.ok()) << writable.error().text();

  std::array<char, 16> into{};
  EXPECT_EQ(p->player.receive(asio::buffer(into)).bytes, 2u);  // short: the socket is drained
  Status silent = RunCoro(ctx_, p->player.wait(Want::Read, soon()));
  ASSERT_FALSE(silent.ok());
  EXPECT_EQ(silent.error().text(), "i/o timeout");
  EXPECT_EQ(silent.error().code(), asio::error::timed_out);
}

// Asio's composed operations run on a connection through TimedConn: a write larger than
// the socket takes at once waits for room, and a read of bytes that never come ends at
// the time limit.
TEST_P(ConnTest, RunsComposedOperationsWithinTheirTimeLimit) {
  auto p = pair(8192);
  const std::string big(512 * 1024, 'x');
  std::string got(big.size(), '\0');
  asio::async_read(p->peer, asio::buffer(got), [](boost::system::error_code, std::size_t) {});
  auto exchange = [&]() -> asio::awaitable<std::pair<boost::system::error_code, boost::system::error_code>> {
    TimedConn stream(p->player, std::chrono::steady_clock::now() + 5s);
    auto [writeError, written] = co_await asio::async_write(stream, asio::buffer(big), use_tuple);
    EXPECT_EQ(written, big.size());
    TimedConn shortly(p->player, std::chrono::steady_clock::now() + 100ms);
    std::array<char, 4> into{};
    auto [readError, read] = co_await asio::async_read(shortly, asio::buffer(into), use_tuple);
    co_return std::pair{writeError, readError};
  };
  const auto [writeError, readError] = RunCoro(ctx_, exchange());
  EXPECT_FALSE(writeError) << writeError.message();
  EXPECT_EQ(got, big);
  EXPECT_EQ(readError, asio::error::timed_out);
}

INSTANTIATE_TEST_SUITE_P(Loops, ConnTest, ::testing::Values(Loop::Kind::Edge, Loop::Kind::Asio),
                         corvane::testing::LoopKindName);

}  // namespace
}  // namespace corvane::net
