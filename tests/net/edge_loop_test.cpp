#include "net/edge_loop.hpp"

#include <poll.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "support/run_coro.hpp"
#include "support/socket_pair.hpp"

namespace corvane::net {
namespace {

namespace asio = boost::asio;

// Keeps every edge it is handed, as text; retires itself once `retireAfter` edges came.
class Recorder final : public EdgeWatcher {
 public:
  Recorder(EdgeLoop& loop, std::size_t retireAfter) : loop_(loop), retireAfter_(retireAfter) {}
  void onEdge(int tag, Edge edge) noexcept override {
    edges.push_back(std::to_string(tag) + (edge.readable ? " r" : "") + (edge.writable ? " w" : "") +
                    (edge.closing ? " c" : ""));
    if (edges.size() == retireAfter_) {
      loop_.retire(*this);
      retiredInTurn = !retired;  // onRetired must not have run yet
    }
  }
  void onRetired() noexcept override { retired = true; }

  std::vector<std::string> edges;
  bool retired = false;
  bool retiredInTurn = false;

 private:
  EdgeLoop& loop_;
  std::size_t retireAfter_;
};

// A context with its loop, and a connected pair whose player end joins the loop.
class EdgeLoopTest : public ::testing::Test {
 protected:
  void SetUp() override {
    loop_ = EdgeLoop::Of(ctx_.get_executor());
    if (loop_ == nullptr) GTEST_SKIP() << "no edge-triggered loop here";
  }

  // The player end, registered for reads and writes.
  Result<EdgeSocket> registerPlayer() {
    return EdgeSocket::Register(*loop_, std::move(pair_.player).release(), EdgeInterest::ReadsAndWrites);
  }

  asio::io_context ctx_;
  EdgeLoop* loop_ = nullptr;
  testing::SocketPair pair_{ctx_};
};

TEST(EdgeLoop, IsOnePerContext) {
  asio::io_context a;
  asio::io_context b;
  EdgeLoop* loop = EdgeLoop::Of(a.get_executor());
  if (loop == nullptr) GTEST_SKIP() << "no edge-triggered loop here";
  EXPECT_EQ(EdgeLoop::Of(a.get_executor()), loop);
  EXPECT_NE(EdgeLoop::Of(b.get_executor()), loop);
}

// Bytes and the end of the stream that arrive together come as one edge, which says
// that the end follows: a reader that takes the bytes with one short read must not
// wait for another edge, since none comes.
TEST_F(EdgeLoopTest, ReportsTheEndThatArrivedWithTheBytes) {
  asio::write(pair_.peer, asio::buffer("bye", 3));
  pair_.peer.shutdown(asio::socket_base::shutdown_send);
  pair_.awaitQueued(ctx_, 3);

  Recorder recorder(*loop_, 1);
  loop_->attach(recorder);
  auto socket = registerPlayer();
  ASSERT_TRUE(socket.ok());
  socket->handTo(&recorder, 5);
  ctx_.run();  // returns once the recorder has retired
  ASSERT_EQ(recorder.edges.size(), 1u);
  EXPECT_EQ(recorder.edges[0], "5 r w c");
  EXPECT_TRUE(recorder.retired);
  EXPECT_TRUE(recorder.retiredInTurn) << "onRetired ran inside the turn that retired the watcher";
}

// A socket that stays readable is reported once; only new bytes bring another edge.
TEST_F(EdgeLoopTest, ReportsNewBytesOnlyOnce) {
  Recorder recorder(*loop_, 2);
  loop_->attach(recorder);
  auto socket = registerPlayer();
  ASSERT_TRUE(socket.ok());
  socket->handTo(&recorder, 0);
  ctx_.poll();  // the first edge: writable, nothing to read
  ASSERT_EQ(recorder.edges, std::vector<std::string>{"0 w"});

  asio::write(pair_.peer, asio::buffer("a", 1));
  pollfd arrived{socket->descriptor(), POLLIN, 0};
  ASSERT_EQ(::poll(&arrived, 1, 5000), 1);
  ctx_.poll();
  ctx_.poll();  // unread, and still no second report of it
  ASSERT_EQ(recorder.edges.size(), 2u);
  EXPECT_EQ(recorder.edges[1], "0 r w");
  EXPECT_TRUE(recorder.retired);
}

// With nobody attached the loop keeps no wait, so a context with nothing else to do
// returns from run(); the loop picks up again with the next watcher.
TEST_F(EdgeLoopTest, HoldsTheContextOnlyWhileWatchersTakePart) {
  Recorder first(*loop_, 1000);
  loop_->attach(first);
  loop_->retire(first);
  EXPECT_TRUE(first.retired);
  EXPECT_EQ(ctx_.run(), 1u);  // only the cancelled wait

  ctx_.restart();
  Recorder second(*loop_, 1);
  loop_->attach(second);
  auto socket = registerPlayer();
  ASSERT_TRUE(socket.ok());
  socket->handTo(&second, 0);
  ctx_.run();
  EXPECT_EQ(second.edges, std::vector<std::string>{"0 w"});
}

// A coroutine waits for one edge within a time limit: a socket that can take bytes is
// writable at once; one with nothing to read runs into the limit.
TEST_F(EdgeLoopTest, AwaitsAnEdgeWithinItsTimeLimit) {
  auto socket = registerPlayer();
  ASSERT_TRUE(socket.ok());
  const auto soon = [] { return std::chrono::steady_clock::now() + std::chrono::milliseconds(100); };
  auto writable = corvane::testing::RunCoro(ctx_, AwaitEdge(*socket, EdgeWait::Writable, soon()));
  ASSERT_TRUE(writable.ok()) << writable.error().text();
  EXPECT_TRUE(writable->writable);
  auto readable = corvane::testing::RunCoro(ctx_, AwaitEdge(*socket, EdgeWait::Readable, soon()));
  ASSERT_FALSE(readable.ok());
  EXPECT_EQ(readable.error().text(), "i/o timeout");
}

}  // namespace
}  // namespace corvane::net
