/*
 * Runs the same two tests on a player socket in three forms, so a difference between the bare
 * socket and Asio's shows as a failure of one form. The fixture brings the player end into the
 * wanted form before the test body starts, and the peer end sends, receives or shuts down against
 * it. Together the tests cover the results of single calls, then waiting and handing over the
 * descriptor.
 */
#include "net/lazy_socket.hpp"

#include <array>
#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "support/socket_pair.hpp"

namespace corvane::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// The callers read a bare socket's results exactly as they read Asio's: both forms must
// give the same ones, before and after a socket joined the reactor.
enum class Form { AsAccepted, HeldByAsio, JoinedForAWait };
// Indexed by the value of Form, so the order here must follow the enum.
constexpr const char* kFormNames[] = {"AsAccepted", "HeldByAsio", "JoinedForAWait"};

std::string formName(const ::testing::TestParamInfo<Form>& info) { return kFormNames[static_cast<int>(info.param)]; }

class LazySocketForms : public ::testing::TestWithParam<Form> {
 protected:
  // Works on pair_ after building it from ctx_, which is declared first and so is constructed
  // earlier and destroyed later.
  LazySocketForms() : pair_(ctx_) {
    if (GetParam() == Form::HeldByAsio) {
      auto socket = std::move(pair_.player).intoAsio();
      EXPECT_TRUE(socket.ok());
      pair_.player = LazySocket(std::move(*socket));
    }
    if (GetParam() == Form::JoinedForAWait) {
      EXPECT_TRUE(pair_.player.waitable().ok());
    }
  }

  asio::io_context ctx_;
  testing::SocketPair pair_;
};

TEST_P(LazySocketForms, GivesAsiosResultsForNothingBytesAndTheEnd) {
  LazySocket& player = pair_.player;
  std::array<char, 16> into{};
  boost::system::error_code ec;

  // With nothing queued, peek and receive must return at once with would_block instead of
  // blocking.
  EXPECT_EQ(player.peek(asio::buffer(into), ec), 0u);
  EXPECT_EQ(ec, asio::error::would_block);
  EXPECT_EQ(player.receive(asio::buffer(into), ec), 0u);
  EXPECT_EQ(ec, asio::error::would_block);

  pair_.send({'a', 'b', 'c'});
  pair_.awaitQueued(ctx_, 3);
  EXPECT_EQ(player.peek(asio::buffer(into), ec), 3u);
  EXPECT_FALSE(ec);
  // All three bytes are still there after the peek; taking two leaves one for the next receive.
  EXPECT_EQ(player.receive(asio::buffer(into.data(), 2), ec), 2u);  // a look takes nothing
  EXPECT_EQ(std::string(into.data(), 2), "ab");
  EXPECT_EQ(player.receive(asio::buffer(into), ec), 1u);

  EXPECT_EQ(player.send(asio::buffer("xyz", 3), ec), 3u);
  EXPECT_FALSE(ec);
  std::array<char, 3> echoed{};
  asio::read(pair_.peer, asio::buffer(echoed));
  EXPECT_EQ(std::string(echoed.data(), 3), "xyz");

  EXPECT_EQ(player.localEndpoint(ec), pair_.peer.remote_endpoint());
  EXPECT_FALSE(ec);

  pair_.peer.shutdown(tcp::socket::shutdown_send);
  // The shutdown may take a moment to arrive, so would_block is tolerated for up to 1000 tries of
  // about 1ms. The error was clear before the loop, so eof can only come from a peek.
  for (int tries = 0; tries < 1000 && ec != asio::error::eof; ++tries) {
    player.peek(asio::buffer(into), ec);
    if (ec == asio::error::would_block) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(ec, asio::error::eof);
  // Seeing the end with peek does not use it up: receive reports it again.
  EXPECT_EQ(player.receive(asio::buffer(into), ec), 0u);
  EXPECT_EQ(ec, asio::error::eof);
}

// Bytes that came before the socket joined the reactor are there for the first wait,
// and a socket given away as a descriptor stays open.
TEST_P(LazySocketForms, KeepsWhatArrivedWhenItJoinsAndWhenItIsGivenAway) {
  pair_.send({'h', 'i'});
  pair_.awaitQueued(ctx_, 2);
  // In the JoinedForAWait form the constructor has already called this once, so a second call is
  // covered too.
  auto waitable = pair_.player.waitable();
  ASSERT_TRUE(waitable.ok());
  bool readable = false;
  (*waitable)->async_wait(tcp::socket::wait_read, [&](boost::system::error_code ec) { readable = !ec; });
  // The time limit turns a wait that never completes into a failure instead of a hang.
  ctx_.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(readable);

  // From here the descriptor belongs to the caller. The new Asio socket takes it over and closes
  // it, and it can still read both bytes since the wait took none.
  const Descriptor fd = std::move(pair_.player).release();
  EXPECT_FALSE(pair_.player.isOpen());
  tcp::socket again(ctx_, tcp::v4(), fd);
  std::array<char, 2> got{};
  asio::read(again, asio::buffer(got));
  EXPECT_EQ(std::string(got.data(), 2), "hi");
}

INSTANTIATE_TEST_SUITE_P(All, LazySocketForms,
                         ::testing::Values(Form::AsAccepted, Form::HeldByAsio, Form::JoinedForAWait), formName);

}  // namespace
}  // namespace corvane::net
