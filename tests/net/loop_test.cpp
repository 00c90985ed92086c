#include "net/loop.hpp"

#include <new>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "loop_kinds.hpp"
#include "net/conn.hpp"
#include "support/run_coro.hpp"
#include "support/socket_pair.hpp"

namespace corvane::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;
using corvane::testing::SocketPair;

// Keeps every readiness it is handed, as text.
class Recorder final : public ReadyWatcher {
 public:
  void onReady(int tag, Readiness became) noexcept override {
    seen.push_back(std::to_string(tag) + (became.readable ? " r" : "") + (became.writable ? " w" : "") +
                   (became.closing ? " c" : "") + (became.failed ? " f" : ""));
  }
  std::vector<std::string> seen;
};

TEST(Loop, IsOnePerContext) {
  asio::io_context a;
  asio::io_context b;
  Loop& loop = Loop::Of(a.get_executor());
  EXPECT_EQ(&Loop::Of(a.get_executor()), &loop);
  EXPECT_NE(&Loop::Of(b.get_executor()), &loop);
}

TEST(Loop, IsTheNewContextsOwnWhereAGoneContextLived) {
  // The second context is built in the first one's storage, so that a loop remembered
  // by address would be the first one's, freed with it.
  alignas(asio::io_context) unsigned char storage[sizeof(asio::io_context)];
  auto* first = new (storage) asio::io_context;
  (void)Loop::Of(first->get_executor());
  first->~io_context();
  auto* second = new (storage) asio::io_context;
  {
    SocketPair pair(*second);  // its player end is on Loop::Of(second)
    pair.send({0x01});
    const Status waited =
        corvane::testing::RunCoro(*second, pair.player.wait(Want::Read, std::chrono::steady_clock::now() + 5s));
    EXPECT_TRUE(waited.ok());
  }
  second->~io_context();
}

class LoopTest : public corvane::testing::OnEachLoop {
 protected:
  SocketPair pair() { return SocketPair(ctx_, std::nullopt, loop_.get()); }
};

// Bytes and the end of the stream that arrive together: a reader that takes the bytes
// with one short read is still told that more (the end) is there, since no later
// readiness comes for it; once a read found nothing, a wait is asked of the loop.
TEST_P(LoopTest, KeepsTheEndThatArrivedWithTheBytes) {
  SocketPair p = pair();
  Recorder recorder;
  ASSERT_TRUE(p.player.watch(&recorder, 5).ok());
  ASSERT_FALSE(*p.player.arm(Want::Read));
  asio::write(p.peer, asio::buffer("bye", 3));
  p.peer.shutdown(asio::socket_base::shutdown_send);
  for (auto due = std::chrono::steady_clock::now() + 5s;
       recorder.seen.empty() && std::chrono::steady_clock::now() < due;)
    ctx_.run_one_for(10ms);
  ASSERT_FALSE(recorder.seen.empty());
  EXPECT_EQ(recorder.seen[0].substr(0, 3), "5 r");

  std::array<char, 16> into{};
  EXPECT_EQ(p.player.receive(asio::buffer(into)).bytes, 3u);
  // The edge-triggered loop knows the end is behind the bytes; Asio's finds it by asking.
  auto armed = p.player.arm(Want::Read);
  ASSERT_TRUE(armed.ok());
  if (!*armed) {
    for (auto due = std::chrono::steady_clock::now() + 5s;
         recorder.seen.size() < 2 && std::chrono::steady_clock::now() < due;)
      ctx_.run_one_for(10ms);
  }
  EXPECT_EQ(p.player.receive(asio::buffer(into)).kind, IoResult::Kind::Ended);
}

// A connection that leaves is no longer reported, even for readiness already under way,
// and a loop with no connection left holds its context no longer: run() returns.
TEST_P(LoopTest, ReportsNothingOfAConnectionThatLeft) {
  SocketPair p = pair();
  Recorder recorder;
  ASSERT_TRUE(p.player.watch(&recorder, 0).ok());
  ASSERT_TRUE(p.player.arm(Want::Read).ok());
  asio::write(p.peer, asio::buffer("a", 1));  // its readiness is not drawn before the close
  p.player.close();
  p.peer.close();
  ctx_.run();
  EXPECT_TRUE(recorder.seen.empty()) << recorder.seen.front();
}

// A peer's reset reaches the watcher as a failure while it only watches (it waits on
// another connection, say), without any wait asked for.
TEST_P(LoopTest, ReportsAFailureToAWatcherThatWaitsForNothing) {
  if (GetParam() == Loop::Kind::Asio && !kErrorWaitsAreCheap) GTEST_SKIP() << "no wait for a failure alone here";
  SocketPair p = pair();
  Recorder recorder;
  ASSERT_TRUE(p.player.watch(&recorder, 1).ok());
  p.peer.set_option(asio::socket_base::linger(true, 0));
  p.peer.close();  // a reset
  for (auto due = std::chrono::steady_clock::now() + 5s;
       recorder.seen.empty() && std::chrono::steady_clock::now() < due;)
    ctx_.run_one_for(10ms);
  ASSERT_FALSE(recorder.seen.empty());
  EXPECT_NE(recorder.seen.back().find(" f"), std::string::npos) << recorder.seen.back();
}

INSTANTIATE_TEST_SUITE_P(Loops, LoopTest, ::testing::Values(Loop::Kind::Edge, Loop::Kind::Asio),
                         corvane::testing::LoopKindName);

}  // namespace
}  // namespace corvane::net
