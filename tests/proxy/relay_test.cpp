#include "proxy/relay.hpp"

#include <filesystem>
#include <optional>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio.hpp>

#include "logging/log.hpp"
#include "net/deadline.hpp"
#include "net/loop.hpp"
#include "proxy/access_log.hpp"
#include "proxy/dial.hpp"
#include "proxy/stats.hpp"
#include "proxy/worker.hpp"
#include "support/refusing_port.hpp"
#include "support/run_coro.hpp"
#include "support/socket_pair.hpp"
#include "sys/platform.hpp"

namespace corvane::proxy {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using corvane::testing::AcceptedPlayer;
using corvane::testing::RefusingPort;
using corvane::testing::RunCoro;

TEST(DialAny, JoinsEveryAttemptsErrorInOrder) {
  asio::io_context ctx;
  const RefusingPort first(ctx);
  const RefusingPort second(ctx);
  const std::vector<std::string> addresses{first.address(), second.address()};
  auto dialled = RunCoro(ctx, dialAny(addresses, std::chrono::seconds(2)));
  ASSERT_FALSE(dialled.ok());
  EXPECT_EQ(dialled.error().text(), "dial tcp " + addresses[0] + ": connection refused\n" + "dial tcp " + addresses[1] +
                                        ": connection refused");
}

TEST(DialAny, TakesTheFirstAddressThatAccepts) {
  asio::io_context ctx;
  const RefusingPort refusing(ctx);
  tcp::acceptor live(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::vector<std::string> addresses{refusing.address(),
                                           "127.0.0.1:" + std::to_string(live.local_endpoint().port())};
  auto dialled = RunCoro(ctx, dialAny(addresses, std::chrono::seconds(2)));
  ASSERT_TRUE(dialled.ok()) << dialled.error().text();
  tcp::socket accepted = live.accept();
  auto local = dialled->localEndpoint();
  ASSERT_TRUE(local.ok());
  EXPECT_EQ(accepted.remote_endpoint(), *local);
}

// A backend whose accept queue is full drops the handshake's first packet, so the
// connect neither succeeds nor fails: the time limit ends it.
TEST(DialAny, GivesUpOnABackendThatDoesNotAnswerInTime) {
  asio::io_context ctx;
  tcp::acceptor full(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  full.listen(0);
  // Connects started on a context of their own, which never runs: they only fill the
  // queue.
  asio::io_context fillers;
  std::vector<tcp::socket> queued;
  for (int i = 0; i < 4; ++i) {
    queued.emplace_back(fillers);
    queued.back().async_connect(full.local_endpoint(), [](const boost::system::error_code&) {});
  }
  const std::vector<std::string> addresses{"127.0.0.1:" + std::to_string(full.local_endpoint().port())};
  auto dialled = RunCoro(ctx, dialAny(addresses, std::chrono::milliseconds(200)));
  ASSERT_FALSE(dialled.ok());
  EXPECT_EQ(dialled.error().text(), "dial tcp " + addresses[0] + ": i/o timeout");
}

TEST(OfflineMessage, ComposesFromTheNameUnlessConfigured) {
  config::Server lobby;
  lobby.Name = "Lobby";
  EXPECT_EQ(offlineMessage(lobby), "\u00a7cLobby is offline");
  lobby.OfflineMOTD = "back soon";
  EXPECT_EQ(offlineMessage(lobby), "back soon");
}

// Two connected socket pairs: player side and backend side, with the relay between.
// The near ends become the relay's connections.
struct Pairs {
  explicit Pairs(asio::io_context& ctx) : playerFar(ctx), playerNear(ctx), backendNear(ctx), backendFar(ctx) {
    connect(ctx, playerFar, playerNear);
    connect(ctx, backendNear, backendFar);
  }
  static void connect(asio::io_context& ctx, tcp::socket& client, tcp::socket& server) {
    tcp::acceptor a(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
    client.connect(a.local_endpoint());
    a.accept(server);
  }
  tcp::socket playerFar, playerNear, backendNear, backendFar;
};

// Counters as a server's, and the relay under test between the near ends of a Pairs.
struct Counted {
  serverStats counters;
  RelayCounters relayed() { return {&counters.bytesIn, &counters.bytesOut, 0, &counters.live}; }
};

template <class OnEnd>
void startRelay(tcp::socket player, tcp::socket backend, CopyMode mode, Counted& counted, OnEnd onEnd) {
  Relay::Start(AcceptedPlayer(std::move(player)), AcceptedPlayer(std::move(backend)), mode, counted.relayed(),
               std::move(onEnd));
}

void startRelay(tcp::socket player, tcp::socket backend, CopyMode mode, Counted& counted) {
  startRelay(std::move(player), std::move(backend), mode, counted, [] {});
}

}  // namespace

void PrintTo(CopyMode mode, std::ostream* os) { *os << (mode == CopyMode::ZeroCopy ? "ZeroCopy" : "Buffered"); }

namespace {

class PipeModes : public ::testing::TestWithParam<CopyMode> {};

TEST_P(PipeModes, CopiesBothWaysAndTheFirstEndClosesBoth) {
  asio::io_context ctx;
  Pairs s(ctx);
  Counted counted;
  serverStats& counters = counted.counters;
  bool ended = false;

  const std::string up(100000, 'u');  // more than one pipe's worth
  const std::string down = "welcome";
  std::string atBackend, atPlayer;
  auto scenario = [&]() -> asio::awaitable<void> {
    startRelay(std::move(s.playerNear), std::move(s.backendNear), GetParam(), counted, [&] { ended = true; });
    co_await asio::async_write(s.playerFar, asio::buffer(up), asio::use_awaitable);
    atBackend.resize(up.size());
    co_await asio::async_read(s.backendFar, asio::buffer(atBackend), asio::use_awaitable);
    co_await asio::async_write(s.backendFar, asio::buffer(down), asio::use_awaitable);
    atPlayer.resize(down.size());
    co_await asio::async_read(s.playerFar, asio::buffer(atPlayer), asio::use_awaitable);
    s.backendFar.close();  // the backend leaves: the player must be disconnected too
    char byte;
    auto [ec, n] = co_await s.playerFar.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    EXPECT_TRUE(ec) << "player connection still open";
  };
  RunCoro(ctx, scenario());  // returns once the relay has ended and let go of everything
  EXPECT_TRUE(ended) << "the relay's end did not run";
  EXPECT_EQ(atBackend, up);
  EXPECT_EQ(atPlayer, down);
  EXPECT_EQ(counters.bytesIn.load(), static_cast<std::int64_t>(up.size()));
  EXPECT_EQ(counters.bytesOut.load(), static_cast<std::int64_t>(down.size()));
}

// A player that reads slowly, in small pieces: the relay's writes keep meeting a full
// socket and must wait for room without losing or reordering a byte, also when only part
// of a burst fits.
TEST_P(PipeModes, KeepsEveryByteInOrderForASlowReader) {
  struct Case {
    const char* name;
    std::size_t size;
    std::size_t (*burst)(std::size_t i);  // the backend's i-th write; nullptr: one write
    std::size_t piece;                    // the player's reads
    int playerSendBuffer;                 // the relay's socket to the player; 0: the default
  };
  const Case cases[] = {
      {"far more than the socket buffers hold, in one write", 8u << 20, nullptr, 1500, 0},
      {"game-sized bursts of every size into a tiny send buffer", 512u << 10,
       [](std::size_t i) { return (i * 7919) % 9000 + 1; }, 700, 8192},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    Pairs s(ctx);
    Counted counted;
    serverStats& counters = counted.counters;
    const std::int64_t countedBefore = counters.bytesOut.load();
    if (c.playerSendBuffer > 0) s.playerNear.set_option(asio::socket_base::send_buffer_size(c.playerSendBuffer));

    std::string down(c.size, '\0');
    for (std::size_t i = 0; i < down.size(); ++i) down[i] = static_cast<char>(i % 251);
    std::string atPlayer;
    auto backend = [&]() -> asio::awaitable<void> {
      for (std::size_t at = 0, i = 0; at < down.size(); ++i) {
        const std::size_t size = c.burst ? std::min(c.burst(i), down.size() - at) : down.size();
        co_await asio::async_write(s.backendFar, asio::buffer(down.data() + at, size), asio::use_awaitable);
        at += size;
        co_await asio::post(ctx, asio::use_awaitable);  // one burst at a time, mostly
      }
      s.backendFar.close();
    };
    auto player = [&]() -> asio::awaitable<void> {
      std::vector<char> piece(c.piece);
      for (;;) {
        auto [ec, n] = co_await s.playerFar.async_read_some(asio::buffer(piece), asio::as_tuple(asio::use_awaitable));
        atPlayer.append(piece.data(), n);
        if (ec) break;
      }
    };
    startRelay(std::move(s.playerNear), std::move(s.backendNear), GetParam(), counted);
    asio::co_spawn(ctx, backend(), asio::detached);
    asio::co_spawn(ctx, player(), asio::detached);
    ctx.run();
    // The backend's end of stream comes after its last byte, so the relay delivers all
    // of them before it closes the player.
    ASSERT_EQ(atPlayer.size(), down.size());
    EXPECT_TRUE(atPlayer == down) << "bytes lost or reordered";
    EXPECT_EQ(counters.bytesOut.load() - countedBefore, static_cast<std::int64_t>(down.size()));
  }
}

TEST_P(PipeModes, PlayerLeavingFirstClosesTheBackend) {
  asio::io_context ctx;
  Pairs s(ctx);
  Counted counted;
  serverStats& counters = counted.counters;

  bool backendSawTheEnd = false;
  auto scenario = [&]() -> asio::awaitable<void> {
    startRelay(std::move(s.playerNear), std::move(s.backendNear), GetParam(), counted);
    co_await asio::async_write(s.playerFar, asio::buffer("bye", 3), asio::use_awaitable);
    s.playerFar.close();
    std::array<char, 16> got;
    std::size_t total = 0;
    for (;;) {
      auto [ec, n] = co_await s.backendFar.async_read_some(asio::buffer(got), asio::as_tuple(asio::use_awaitable));
      total += n;
      if (ec) break;
    }
    backendSawTheEnd = total == 3;
  };
  RunCoro(ctx, scenario());
  EXPECT_TRUE(backendSawTheEnd);
  EXPECT_EQ(counters.bytesIn.load(), 3);
  EXPECT_EQ(counters.bytesOut.load(), 0);
}

// One peer fills the way towards the other, who reads nothing and sends nothing, then
// resets: neither direction waits on the socket that failed (one waits for room at the
// silent peer, the other for bytes from it), and the relay must end all the same.
TEST_P(PipeModes, EndsWhenEitherPeerResetsWhileTheOtherIsSilent) {
  if (!net::kErrorWaitsAreCheap) GTEST_SKIP() << "no wait for a socket's failure alone on this platform";
  struct Case {
    const char* name;
    bool playerResets;
  };
  for (const Case c : {Case{"the player resets", true}, Case{"the backend resets", false}}) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    Pairs s(ctx);
    Counted relayCounts;
    serverStats& counters = relayCounts.counters;
    std::atomic<std::int64_t>& counted = c.playerResets ? counters.bytesIn : counters.bytesOut;
    const std::int64_t countedBefore = counted.load();
    tcp::socket& filler = c.playerResets ? s.playerFar : s.backendFar;
    // Small buffers on the way to the silent peer, so that it fills at once.
    tcp::socket& silentNear = c.playerResets ? s.backendNear : s.playerNear;
    tcp::socket& silentFar = c.playerResets ? s.backendFar : s.playerFar;
    silentNear.set_option(asio::socket_base::send_buffer_size(4096));
    silentFar.set_option(asio::socket_base::receive_buffer_size(4096));
    startRelay(std::move(s.playerNear), std::move(s.backendNear), GetParam(), relayCounts);

    // Send until the way is full: twice in a row nothing more is taken, with the relay's
    // turns in between.
    filler.non_blocking(true);
    const std::string chunk(64 * 1024, 'f');
    for (int refused = 0; refused < 2;) {
      boost::system::error_code ec;
      const std::size_t n = filler.send(asio::buffer(chunk), 0, ec);
      refused = ec == asio::error::would_block ? refused + 1 : 0;
      ASSERT_TRUE(!ec || ec == asio::error::would_block) << ec.message();
      if (n == 0) ctx.run_for(std::chrono::milliseconds(20));
    }
    filler.set_option(asio::socket_base::linger(true, 0));
    filler.close();  // a reset

    // The relay's end adds what the filler's direction moved.
    const auto due = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (counted.load() == countedBefore && std::chrono::steady_clock::now() < due) {
      ctx.run_for(std::chrono::milliseconds(20));
    }
    EXPECT_GT(counted.load(), countedBefore) << "the relay is still waiting";
    boost::system::error_code ignored;
    silentFar.close(ignored);
    ctx.run();
  }
}

// An idle relay, both directions waiting for bytes, whose player or backend resets: the
// reset is readiness for the direction reading from it, which fails there and ends the
// relay, and the relay's end (the backend's lingering close, the end callback) follows
// once, with nothing touched after the relay has gone.
TEST_P(PipeModes, EndsOnceWhenAnIdlePeerResets) {
  for (const bool playerResets : {true, false}) {
    SCOPED_TRACE(playerResets ? "the player resets" : "the backend resets");
    asio::io_context ctx;
    Pairs s(ctx);
    Counted counted;
    int ended = 0;
    startRelay(std::move(s.playerNear), std::move(s.backendNear), GetParam(), counted, [&] { ++ended; });
    ctx.poll();  // both directions wait
    tcp::socket& resetting = playerResets ? s.playerFar : s.backendFar;
    tcp::socket& other = playerResets ? s.backendFar : s.playerFar;
    resetting.set_option(asio::socket_base::linger(true, 0));
    resetting.close();
    // The other peer sees its connection end; the relay ends with that.
    std::array<char, 16> got{};
    auto [ec, n] = RunCoro(ctx, [&]() -> asio::awaitable<std::tuple<boost::system::error_code, std::size_t>> {
      co_return co_await other.async_read_some(asio::buffer(got), asio::as_tuple(asio::use_awaitable));
    }());
    EXPECT_TRUE(ec) << "still open after " << n << " bytes";
    other.close();
    ctx.run();
    EXPECT_EQ(ended, 1);
  }
}

// A dialled backend may speak before the relay starts (answering the preamble at once),
// while other relays keep the thread's loop turning: those bytes reach the player.
TEST_P(PipeModes, CarriesWhatADialledBackendSentBeforeTheRelayStarted) {
  asio::io_context ctx;
  Pairs busy(ctx);
  Pairs s(ctx);
  Counted counted;
  tcp::acceptor listener(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const std::vector<std::string> address{"127.0.0.1:" + std::to_string(listener.local_endpoint().port())};

  std::string atPlayer;
  auto scenario = [&]() -> asio::awaitable<void> {
    startRelay(std::move(busy.playerNear), std::move(busy.backendNear), GetParam(), counted);
    auto dialled = co_await dialAny(address, std::chrono::seconds(2));
    EXPECT_TRUE(dialled.ok());
    if (!dialled) co_return;
    tcp::socket backendFar = co_await listener.async_accept(asio::use_awaitable);
    co_await asio::async_write(backendFar, asio::buffer("hello", 5), asio::use_awaitable);
    asio::steady_timer pause(ctx, std::chrono::milliseconds(50));  // the loop turns over them meanwhile
    co_await pause.async_wait(asio::use_awaitable);

    Relay::Start(AcceptedPlayer(std::move(s.playerNear)), std::move(*dialled), GetParam(), counted.relayed(), [] {});
    net::Deadline deadline(ctx.get_executor());
    deadline.arm(std::chrono::seconds(2), [&] { s.playerFar.close(); });
    std::array<char, 5> got{};
    auto [ec, n] = co_await asio::async_read(s.playerFar, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
    atPlayer.assign(got.data(), n);
    deadline.cancel();
    boost::system::error_code ignored;
    s.playerFar.close(ignored);
    busy.playerFar.close(ignored);
  };
  RunCoro(ctx, scenario());
  EXPECT_EQ(atPlayer, "hello");
}

#if defined(__linux__)
// The pipes this process holds now.
std::size_t openPipes() {
  std::size_t pipes = 0;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(fd.path(), ec).string().starts_with("pipe:")) ++pipes;
  }
  return pipes / 2;  // each has two ends
}

// Players that stop reading leave every relay to them waiting with bytes in its pipe.
// Only a share of the process's pipes may wait so: the others' bytes move to buffers, so
// that the kernel's per-user allowance for pipes is never used up by players who are
// gone, and every byte still arrives once they read.
TEST(Relay, PlayersWhoStopReadingHoldOnlyAShareOfThePipes) {
  ASSERT_TRUE(sys::RaiseOpenFileLimit().ok());
  constexpr std::size_t kPlayers = kMaxParkedPipes + 100;
  asio::io_context ctx;
  Counted counted;
  const std::string down = [] {
    std::string bytes(96 * 1024, '\0');  // more than the way to a small-buffered player holds
    for (std::size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i % 251);
    return bytes;
  }();
  const std::size_t pipesBefore = openPipes();
  std::vector<std::unique_ptr<Pairs>> relays;
  std::size_t written = 0;
  for (std::size_t i = 0; i < kPlayers; ++i) {
    relays.push_back(std::make_unique<Pairs>(ctx));
    Pairs& s = *relays.back();
    s.playerNear.set_option(asio::socket_base::send_buffer_size(4096));
    s.playerFar.set_option(asio::socket_base::receive_buffer_size(4096));
    startRelay(std::move(s.playerNear), std::move(s.backendNear), CopyMode::ZeroCopy, counted);
    asio::async_write(s.backendFar, asio::buffer(down), [&](const boost::system::error_code& ec, std::size_t) {
      EXPECT_FALSE(ec);
      ++written;
    });
  }
  // Every relay has had its turns once all the backends' bytes are out and the pipes
  // stay as they are.
  std::size_t pipes = 0;
  for (std::size_t last = SIZE_MAX; written < kPlayers || pipes != last;) {
    last = pipes;
    ctx.run_for(std::chrono::milliseconds(20));
    pipes = openPipes() - pipesBefore;
  }
  EXPECT_LT(pipes, kPlayers) << "every waiting relay holds a pipe";
  EXPECT_LE(pipes, kMaxParkedPipes + 32) << "more pipes than the waiting share and one thread's pool";

  // The players read again: every byte arrives, in order.
  std::size_t intact = 0;
  for (auto& relay : relays) {
    asio::co_spawn(
        ctx,
        [&, s = relay.get()]() -> asio::awaitable<void> {
          std::string got(down.size(), '\0');
          auto [ec, n] =
              co_await asio::async_read(s->playerFar, asio::buffer(got), asio::as_tuple(asio::use_awaitable));
          if (!ec && got == down) ++intact;
          s->backendFar.close();
        },
        asio::detached);
  }
  ctx.run();
  EXPECT_EQ(intact, kPlayers);
}
#endif

// The end a relay reports: which side's stream ended first, or an error for a reset,
// with the bytes each way as the server's counters get them.
TEST_P(PipeModes, TellsItsEndWhichSideEndedItFirst) {
  struct Case {
    const char* name;
    bool playerLeaves;  // else the backend
    bool reset;         // a reset instead of an end of stream
    EndedBy want;
  };
  const Case cases[] = {
      {"the player closes", true, false, EndedBy::Player},
      {"the backend closes", false, false, EndedBy::Backend},
      {"the player resets", true, true, EndedBy::Error},
      {"the backend resets", false, true, EndedBy::Error},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    asio::io_context ctx;
    Pairs s(ctx);
    Counted counted;
    std::optional<RelayEnd> end;
    auto scenario = [&]() -> asio::awaitable<void> {
      startRelay(std::move(s.playerNear), std::move(s.backendNear), GetParam(), counted,
                 [&](const RelayEnd& e) { end = e; });
      std::string got(5, '\0');
      co_await asio::async_write(s.playerFar, asio::buffer("hello", 5), asio::use_awaitable);
      co_await asio::async_read(s.backendFar, asio::buffer(got), asio::use_awaitable);
      co_await asio::async_write(s.backendFar, asio::buffer("hi!", 3), asio::use_awaitable);
      co_await asio::async_read(s.playerFar, asio::buffer(got.data(), 3), asio::use_awaitable);
      tcp::socket& leaving = c.playerLeaves ? s.playerFar : s.backendFar;
      tcp::socket& staying = c.playerLeaves ? s.backendFar : s.playerFar;
      if (c.reset) leaving.set_option(asio::socket_base::linger(true, 0));
      leaving.close();
      char byte;
      auto [ec, n] = co_await staying.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
      EXPECT_TRUE(ec) << "the other side is still open";
      staying.close();  // which ends the relay's lingering close at once
    };
    RunCoro(ctx, scenario());
    ASSERT_TRUE(end) << "the relay's end did not run";
    EXPECT_EQ(EndedByName(end->by), EndedByName(c.want));
    EXPECT_EQ(end->toBackend, 5);
    EXPECT_EQ(end->toPlayer, 3);
    EXPECT_EQ(end->toBackend, counted.counters.bytesIn.load());
    EXPECT_EQ(end->toPlayer, counted.counters.bytesOut.load());
  }
}

// A drain whose time is up writes the line of a relay still running, with what it has
// moved so far; the relay's own end later writes nothing more.
TEST_P(PipeModes, TheDrainWritesARunningRelaysLineOnceAndItsEndNothing) {
  asio::io_context ctx;
  Pairs s(ctx);
  Counted counted;
  std::string written;
  logging::Logger log(logging::Level::Info, [&](std::string_view lines) { written += lines; });
  struct Logged {
    void attach(const Relay& relay) { line.attach(relay); }
    void operator()(const RelayEnd& end) {
      line.ended(end);
      *ended = true;
    }
    LoggedRelay line;
    bool* ended;
  };
  bool ended = false;
  const auto accepted = std::chrono::steady_clock::now();
  auto scenario = [&]() -> asio::awaitable<void> {
    startRelay(std::move(s.playerNear), std::move(s.backendNear), GetParam(), counted,
               Logged{LoggedRelay(log, {"203.0.113.7", "lobby", "play.example.com", accepted, std::nullopt, {}, true}),
                      &ended});
    std::string got(5, '\0');
    co_await asio::async_write(s.playerFar, asio::buffer("hello", 5), asio::use_awaitable);
    co_await asio::async_read(s.backendFar, asio::buffer(got), asio::use_awaitable);
    co_await asio::async_write(s.backendFar, asio::buffer("hi!", 3), asio::use_awaitable);
    co_await asio::async_read(s.playerFar, asio::buffer(got.data(), 3), asio::use_awaitable);
    Worker::Current().loggedRelays().drainAll();  // this thread is the relay's worker
    s.playerFar.close();
    char byte;
    auto [ec, n] = co_await s.backendFar.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    EXPECT_TRUE(ec) << "the backend is still open";
    s.backendFar.close();
  };
  RunCoro(ctx, scenario());
  log.flush();
  EXPECT_TRUE(ended);
  const std::regex line(
      R"(time=\S+ level=INFO msg=disconnected remote=203\.0\.113\.7 server=lobby host=play\.example\.com )"
      R"(duration_ms=\d+ bytes_in=5 bytes_out=3 ended_by=drain\n)");
  EXPECT_TRUE(std::regex_match(written, line)) << written;
}

INSTANTIATE_TEST_SUITE_P(Copy, PipeModes, ::testing::Values(CopyMode::ZeroCopy, CopyMode::Buffered),
                         [](const auto& info) { return info.param == CopyMode::ZeroCopy ? "ZeroCopy" : "Buffered"; });

}  // namespace
}  // namespace corvane::proxy
