/*
 * Forks a child that stands in for the servers behind a relay and hands the parent its port
 * numbers and live counters. Start maps the tally before the fork; the child binds its listeners,
 * then writes their ports down a pipe, so the parent's blocking read is also its wait for them to
 * be ready. In the child every context has one thread and its own acceptor on each port, and a
 * session stays on the context that accepted it, so sessions on different threads share only the
 * tally's atomics and one constant status text.
 */
#include "backends.hpp"

#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <ctime>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "protocol/protocol.hpp"
#include "protocol/stream.hpp"

namespace corvane::bench {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
constexpr std::size_t kThreads = 6;
constexpr std::size_t kEchoChunk = 256;  // small: ten thousand echo sessions at once

asio::awaitable<bool> readExactly(tcp::socket& s, void* data, std::size_t n) {
  auto [ec, got] = co_await asio::async_read(s, asio::buffer(data, n), use_tuple);
  co_return !ec;
}

// Reads the handshake frame; gives its next state (its last byte, for the small values
// the players send), or -1.
asio::awaitable<int> readHandshake(tcp::socket& s) {
  std::uint32_t length = 0;
  // Seven bits a byte, low group first, with the top bit set while more follow: 0x90 0x01 gives 16
  // + (1 << 7) = 144. A fourth byte is refused.
  for (int shift = 0;; shift += 7) {
    std::uint8_t b = 0;
    if (shift > 14 || !co_await readExactly(s, &b, 1)) co_return -1;
    length |= static_cast<std::uint32_t>(b & 0x7F) << shift;
    if ((b & 0x80) == 0) break;
  }
  // body.back() needs at least one byte, and the upper bound caps what a peer's length can make
  // this allocate.
  if (length == 0 || length > 1024) co_return -1;
  std::vector<std::uint8_t> body(length);
  if (!co_await readExactly(s, body.data(), body.size())) co_return -1;
  co_return body.back();
}

asio::awaitable<void> login(tcp::socket& s, BackendTally& tally) {
  std::array<char, 9> stamp{};
  if (!co_await readExactly(s, stamp.data(), stamp.size()) || stamp[0] != 't') co_return;
  std::int64_t began = 0;
  std::memcpy(&began, stamp.data() + 1, sizeof began);
  // Claims a slot no other session gets. The count runs on past kMaxStamps, so a reader must cap
  // it before indexing.
  const auto index = tally.stamps.fetch_add(1, std::memory_order_relaxed);
  if (index < kMaxStamps) {
    const auto micros = (MonotonicNanos() - began) / 1000;
    // A negative difference would wrap to a huge value in the unsigned cast, hence the floor of
    // zero.
    tally.stampMicros[index].store(static_cast<std::uint32_t>(std::max<std::int64_t>(micros, 0)),
                                   std::memory_order_relaxed);
  }
  std::array<char, kEchoChunk> buffer;
  buffer[0] = 'k';
  std::size_t pending = 1;  // the answer to the stamp goes first
  // Writes before it reads: the first pass sends the 'k', and each later one returns exactly the
  // bytes of the read before it.
  for (;;) {
    auto [writeError, w] = co_await asio::async_write(s, asio::buffer(buffer.data(), pending), use_tuple);
    if (writeError) co_return;
    auto [readError, n] = co_await s.async_read_some(asio::buffer(buffer), use_tuple);
    if (readError) co_return;
    pending = n;
  }
}

// Owns the socket by value, so returning on any path closes the connection.
asio::awaitable<void> session(tcp::socket s, BackendTally& tally) {
  boost::system::error_code ignored;
  s.set_option(tcp::no_delay(true), ignored);
  const int next = co_await readHandshake(s);
  if (next == 1) {
    static const std::string status = protocol::StatusJSON(767, "bench", "bench backend", 0, 100);
    tally.statusAnswers.fetch_add(1, std::memory_order_relaxed);
    (void)co_await protocol::ServeStatus(s, status);
  } else if (next == 2) {
    co_await login(s, tally);
  }
}

asio::awaitable<void> acceptGame(tcp::acceptor& acceptor, BackendTally& tally) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(use_tuple);
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
    if (ec) continue;  // out of descriptors for a moment: the player retries
    tally.accepted.fetch_add(1, std::memory_order_relaxed);
    asio::co_spawn(acceptor.get_executor(), session(std::move(s), tally), asio::detached);
  }
}

// Accepts and closes at once: with a client that connects, waits for the end of the
// stream and closes, the machine's bare cost of a connection.
asio::awaitable<void> acceptClose(tcp::acceptor& acceptor) {
  for (;;) {
    // s is destroyed at the end of each turn, and that is what closes the connection.
    auto [ec, s] = co_await acceptor.async_accept(use_tuple);
    if (ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor) co_return;
  }
}

// Binds one SO_REUSEPORT acceptor per context on one fresh loopback port.
unsigned short listenOnEach(std::vector<std::unique_ptr<asio::io_context>>& contexts,
                            std::vector<std::unique_ptr<tcp::acceptor>>& acceptors, bool game, BackendTally& tally) {
  unsigned short port = 0;
  for (auto& context : contexts) {
    // Held by pointer so that the reference the accept loop keeps stays valid while the vector
    // grows.
    auto& acceptor = *acceptors.emplace_back(std::make_unique<tcp::acceptor>(*context));
    acceptor.open(tcp::v4());
    acceptor.set_option(ReusePort(true));
    acceptor.bind(tcp::endpoint(asio::ip::address_v4::loopback(), port));
    acceptor.listen(asio::socket_base::max_listen_connections);
    // Port 0 lets the kernel choose for the first acceptor; reading the choice back makes the
    // others bind the same one.
    port = acceptor.local_endpoint().port();
    if (game) {
      asio::co_spawn(*context, acceptGame(acceptor, tally), asio::detached);
    } else {
      asio::co_spawn(*context, acceptClose(acceptor), asio::detached);
    }
  }
  return port;
}

[[noreturn]] void serve(std::size_t gamePorts, BackendTally& tally, int report) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  std::vector<std::unique_ptr<asio::io_context>> contexts;
  for (std::size_t i = 0; i < kThreads; ++i) contexts.push_back(std::make_unique<asio::io_context>(1));
  std::vector<std::unique_ptr<tcp::acceptor>> acceptors;
  std::vector<unsigned short> ports;
  for (std::size_t i = 0; i < gamePorts; ++i) ports.push_back(listenOnEach(contexts, acceptors, true, tally));
  ports.push_back(listenOnEach(contexts, acceptors, false, tally));
  (void)!::write(report, ports.data(), ports.size() * sizeof ports[0]);
  ::close(report);
  std::vector<std::thread> threads;
  for (auto& context : contexts) threads.emplace_back([c = context.get()] { c->run(); });
  for (auto& t : threads) t.join();
  // _exit skips the exit handlers and stdio buffers copied from the parent.
  _exit(0);
}

}  // namespace

std::int64_t MonotonicNanos() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::optional<BackendProcess> BackendProcess::Start(std::size_t gamePorts) {
  void* shared = mmap(nullptr, sizeof(BackendTally), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (shared == MAP_FAILED) return std::nullopt;
  BackendProcess p;
  // Built before the fork, so both processes start from the same zeroed counters in the same
  // memory.
  p.tally_ = new (shared) BackendTally();
  int fds[2];
  if (pipe(fds) != 0) return std::nullopt;
  p.pid_ = fork();
  if (p.pid_ < 0) return std::nullopt;
  if (p.pid_ == 0) {
    ::close(fds[0]);
    serve(gamePorts, *p.tally_, fds[1]);
  }
  ::close(fds[1]);
  std::vector<unsigned short> ports(gamePorts + 1);
  const auto want = static_cast<ssize_t>(ports.size() * sizeof ports[0]);
  // With four game ports this is 5 x 2 = 10 bytes. A child that dies first gives end of file,
  // because the parent has closed its own write end.
  const ssize_t got = ::read(fds[0], ports.data(), static_cast<std::size_t>(want));
  ::close(fds[0]);
  if (got != want) return std::nullopt;  // the handle ends the child
  p.closingPort_ = ports.back();
  ports.pop_back();
  p.gamePorts_ = std::move(ports);
  return p;
}

BackendProcess::BackendProcess(BackendProcess&& other) noexcept
    : pid_(other.pid_),
      tally_(other.tally_),
      gamePorts_(std::move(other.gamePorts_)),
      closingPort_(other.closingPort_) {
  // Without this the moved-from handle would kill the child and unmap the tally.
  other.pid_ = -1;
  other.tally_ = nullptr;
}

BackendProcess::~BackendProcess() {
  // The guard matters: kill(-1) would signal every process the user may signal.
  if (pid_ > 0) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  if (tally_) munmap(tally_, sizeof(BackendTally));
}

}  // namespace corvane::bench
