/*
 * Probes loopback backends and checks which address wins, what error and latency come back, and
 * what the backend receives. The fixture's io_context runs the probe and the backends together on
 * the test's thread, so handlers can change test variables without a lock. Backends are built
 * before the Server, because their ports are picked at construction and serverWith needs the
 * finished addresses, in the order they are to be tried.
 */
#include "health/probe.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>

#include "net/shutdown.hpp"
#include "support/refusing_port.hpp"
#include "test_backend.hpp"

namespace {

using namespace std::chrono_literals;
using corvane::config::Server;
using corvane::health::Probe;
using corvane::health::ProbeResult;
using corvane::health::testing::AnswerStatus;
using corvane::health::testing::AnswerWrongPacket;
using corvane::health::testing::RunUntilDone;
using corvane::health::testing::TestBackend;
using corvane::net::ShutdownSignal;
using corvane::testing::RefusingPort;
using std::chrono::steady_clock;

constexpr auto kTimeout = 30s;  // only bounds a broken test; nothing here waits for it
using corvane::health::testing::kStatus;

Server serverWith(std::vector<std::string> addresses) {
  Server server;
  server.Name = "lobby";
  server.Domains = {"play.example"};
  server.Addresses = std::move(addresses);
  return server;
}

// The latency is measured on a clock that only the backends move, so the test can tell
// which attempts it covers.
class ProbeTest : public ::testing::Test {
 protected:
  // Drives the coroutine to its end within this one expression, so the clock lambda and the server
  // reference stay valid throughout. RunUntilDone restarts io_ on each call, which lets a test
  // probe several times while its backends go on waiting for connections.
  ProbeResult probe(const Server& server) {
    return RunUntilDone(io_, Probe(shutdown_, server, kTimeout, [this] { return now_; }));
  }

  boost::asio::io_context io_;
  ShutdownSignal shutdown_;
  steady_clock::time_point now_{};
};

TEST_F(ProbeTest, FirstAnsweringAddressWinsAndLatencyCoversOnlyItsAttempt) {
  // This attempt takes an hour on the test clock before it fails. A latency counted from the start
  // of the whole probe would come out as 1h + 250ms instead of the 250ms expected below.
  TestBackend failing(io_, AnswerWrongPacket([this] { now_ += 1h; }));
  std::optional<corvane::protocol::Handshake> seen;
  TestBackend answering(io_, AnswerStatus(kStatus, [&](const auto& hs) {
                          seen = hs;
                          now_ += 250ms;
                        }));
  int untouched = 0;
  TestBackend spare(io_, AnswerStatus(kStatus, [&](const auto&) { ++untouched; }));

  const RefusingPort refusing(io_);
  const auto result = probe(serverWith({refusing.address(), failing.address(), answering.address(), spare.address()}));

  ASSERT_TRUE(result.err.ok()) << result.err.error().text();
  EXPECT_EQ(result.status, kStatus);
  EXPECT_EQ(result.latency, 250ms);
  EXPECT_EQ(untouched, 0);
  // The backend is told the host and port of the address it was reached by.
  ASSERT_TRUE(seen.has_value());
  // The host comes from the dialled address, not from the server's domain, which would be
  // play.example.
  EXPECT_EQ(seen->Host, "127.0.0.1");
  EXPECT_EQ(seen->Port, answering.port());
  EXPECT_TRUE(seen->IsStatus());
}

TEST_F(ProbeTest, OpensWithALocalProxyHeaderWhenTheServerSendsTheHeader) {
  // A backend that requires the header: it reads 16 bytes first and answers only when
  // they are a version 2 LOCAL header with no address block.
  const std::vector<std::uint8_t> local = {
      0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a,  // signature
      0x20,                                                                    // version 2, LOCAL
      0x00,                                                                    // UNSPEC
      0x00, 0x00,                                                              // no address block
  };
  std::vector<std::vector<std::uint8_t>> seen;
  TestBackend requiring(io_, [&](boost::asio::ip::tcp::socket& socket) -> boost::asio::awaitable<void> {
    std::vector<std::uint8_t> first(16);
    // Waits for the full 16 bytes: 12 of signature, then version and command, family, and a
    // two-byte length. A connection that closes earlier ends in ec.
    auto [ec, n] = co_await boost::asio::async_read(socket, boost::asio::buffer(first),
                                                    boost::asio::as_tuple(boost::asio::use_awaitable));
    if (ec) co_return;
    seen.push_back(first);
    if (first != local) co_return;
    // The handshake follows the header on the same stream, so the ordinary handler can take over
    // here. The temporary handler owns the status text its coroutine reads, and it lives until
    // this co_await is done.
    co_await AnswerStatus(kStatus)(socket);
  });
  Server server = serverWith({requiring.address()});
  server.SendProxyProtocol = true;
  const ProbeResult result = probe(server);
  ASSERT_TRUE(result.err.ok()) << result.err.error().text();
  EXPECT_EQ(result.status, kStatus);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], local);
}

TEST_F(ProbeTest, EveryAddressFailingGivesTheLastAddressError) {
  TestBackend wrongPacket(io_, AnswerWrongPacket());
  const RefusingPort refusingPort(io_);
  const std::string refusing = refusingPort.address();
  struct Case {
    std::vector<std::string> addresses;
    std::string wantError;
  };
  // The same two addresses in both orders, so the wanted error can only come from the position in
  // the list and not from the kind of failure.
  const Case cases[] = {
      {{wrongPacket.address(), refusing}, "dial tcp " + refusing + ": connection refused"},
      {{refusing, wrongPacket.address()}, "unexpected packet id 1"},
  };
  for (const auto& c : cases) {
    const auto result = probe(serverWith(c.addresses));
    ASSERT_FALSE(result.err.ok());
    EXPECT_EQ(result.err.error().text(), c.wantError);
    EXPECT_EQ(result.status, "");
    EXPECT_EQ(result.latency, steady_clock::duration::zero());
  }
}

TEST_F(ProbeTest, ShutdownAbandonsTheDial) {
  int reached = 0;
  TestBackend answering(io_, AnswerStatus(kStatus, [&](const auto&) { ++reached; }));
  // Fired before the probe starts, while the backend is listening and would answer. The error can
  // therefore come only from the signal, and the zero in reached shows that no handshake got
  // through.
  shutdown_.fire();

  const auto result = probe(serverWith({answering.address()}));

  ASSERT_FALSE(result.err.ok());
  EXPECT_EQ(result.err.error().text(), "dial tcp " + answering.address() + ": operation was canceled");
  EXPECT_EQ(reached, 0);
}

}  // namespace
