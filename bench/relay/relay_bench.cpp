// Measures what the proxy costs: the same workloads run straight against a local
// backend and through a corvane child process, in one run, and are reported as ratios.
//
//   throughput, 1 stream and 16 streams: each client sends a handshake, then a fixed
//     amount of bytes that the backend discards; the backend acknowledges the total.
//   connection rate: clients connect, send a handshake and wait for the backend's
//     one-byte answer and close, as fast as they can.
//   idle relays: the proxy's resident memory and descriptors per open, idle relay.
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <fmt/format.h>

#include "protocol/protocol.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

extern char** environ;

namespace {

constexpr std::size_t kBytesPerStream = 256u << 20;  // 256 MiB per stream
constexpr auto kConnectPhase = std::chrono::seconds(3);

// The backend: reads the handshake frame's bytes (whatever the client announced), then
// either discards everything and answers with one byte at end of stream (mode 's'), or
// answers one byte at once and closes (mode 'c'). The first byte after the handshake
// tells which.
asio::awaitable<void> backendSession(tcp::socket s) {
  // Skip the handshake: its length prefix is one byte for these short handshakes.
  unsigned char len = 0;
  co_await asio::async_read(s, asio::buffer(&len, 1), asio::use_awaitable);
  std::vector<char> skipped(len);
  co_await asio::async_read(s, asio::buffer(skipped), asio::use_awaitable);
  char mode = 0;
  co_await asio::async_read(s, asio::buffer(&mode, 1), asio::use_awaitable);
  if (mode == 'c') {
    co_await asio::async_write(s, asio::buffer("k", 1), asio::use_awaitable);
    co_return;
  }
  if (mode == 'h') {  // hold the relay open until the client leaves
    co_await asio::async_write(s, asio::buffer("k", 1), asio::use_awaitable);
    char byte = 0;
    (void)co_await s.async_read_some(asio::buffer(&byte, 1), asio::as_tuple(asio::use_awaitable));
    co_return;
  }
  std::vector<char> buf(256 * 1024);
  std::size_t total = 0;
  for (;;) {
    auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), asio::as_tuple(asio::use_awaitable));
    total += n;
    if (ec || total >= kBytesPerStream) break;
  }
  co_await asio::async_write(s, asio::buffer("k", 1), asio::as_tuple(asio::use_awaitable));
}

asio::awaitable<void> backendAccept(tcp::acceptor& acceptor) {
  for (;;) {
    auto [ec, s] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    asio::co_spawn(acceptor.get_executor(), backendSession(std::move(s)), asio::detached);
  }
}

std::vector<std::uint8_t> handshake() {
  return corvane::protocol::BuildHandshake(767, "bench.example.com", 25565, 2);
}

asio::awaitable<void> streamClient(tcp::endpoint target) {
  tcp::socket s(co_await asio::this_coro::executor);
  co_await s.async_connect(target, asio::use_awaitable);
  s.set_option(tcp::no_delay(true));
  auto hs = handshake();
  co_await asio::async_write(s, asio::buffer(hs), asio::use_awaitable);
  co_await asio::async_write(s, asio::buffer("s", 1), asio::use_awaitable);
  std::vector<char> chunk(256 * 1024, 'x');
  for (std::size_t sent = 0; sent < kBytesPerStream; sent += chunk.size()) {
    co_await asio::async_write(s, asio::buffer(chunk), asio::use_awaitable);
  }
  char ack = 0;
  co_await asio::async_read(s, asio::buffer(&ack, 1), asio::use_awaitable);
}

asio::awaitable<void> connectClient(tcp::endpoint target, Clock::time_point until, std::atomic<long>& done) {
  auto hs = handshake();
  hs.push_back('c');
  while (Clock::now() < until) {
    tcp::socket s(co_await asio::this_coro::executor);
    auto [ec] = co_await s.async_connect(target, asio::as_tuple(asio::use_awaitable));
    if (ec) continue;
    co_await asio::async_write(s, asio::buffer(hs), asio::as_tuple(asio::use_awaitable));
    char ack = 0;
    auto [readError, n] = co_await asio::async_read(s, asio::buffer(&ack, 1), asio::as_tuple(asio::use_awaitable));
    if (!readError && n == 1) done.fetch_add(1, std::memory_order_relaxed);
  }
}

// Runs `clients` coroutines on a small thread pool and gives the elapsed seconds.
template <class MakeClient>
double runClients(int clients, MakeClient make) {
  asio::thread_pool pool(4);
  const auto start = Clock::now();
  for (int i = 0; i < clients; ++i) asio::co_spawn(pool, make(), asio::detached);
  pool.join();
  return std::chrono::duration<double>(Clock::now() - start).count();
}

double throughputMiBps(tcp::endpoint target, int streams) {
  const double secs = runClients(streams, [&] { return streamClient(target); });
  return static_cast<double>(kBytesPerStream) * streams / secs / (1 << 20);
}

double connectionsPerSecond(tcp::endpoint target, int clients) {
  std::atomic<long> done{0};
  const auto until = Clock::now() + kConnectPhase;
  const double secs = runClients(clients, [&] { return connectClient(target, until, done); });
  return static_cast<double>(done.load()) / secs;
}

// Opens `count` relays that stay idle, and measures the proxy process meanwhile.
struct IdleCost {
  double kibPerRelay;
  double fdsPerRelay;
};

long procStatusKiB(pid_t pid, const char* field) {
  std::ifstream in(fmt::format("/proc/{}/status", pid));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::strtol(line.c_str() + std::strlen(field), nullptr, 10);
  }
  return 0;
}

long openDescriptors(pid_t pid) {
  long n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(fmt::format("/proc/{}/fd", pid))) ++n;
  return n;
}

IdleCost idleRelays(tcp::endpoint target, pid_t proxy, int count) {
  asio::io_context ctx(1);
  std::vector<tcp::socket> held;
  held.reserve(static_cast<std::size_t>(count));
  const long rssBefore = procStatusKiB(proxy, "VmRSS:");
  const long fdsBefore = openDescriptors(proxy);
  auto hs = handshake();
  hs.push_back('h');
  for (int i = 0; i < count; ++i) {
    tcp::socket s(ctx);
    s.connect(target);
    asio::write(s, asio::buffer(hs));
    char ack = 0;
    asio::read(s, asio::buffer(&ack, 1));  // the backend has the relay
    held.push_back(std::move(s));
  }
  const long rssAfter = procStatusKiB(proxy, "VmRSS:");
  const long fdsAfter = openDescriptors(proxy);
  return {static_cast<double>(rssAfter - rssBefore) / count, static_cast<double>(fdsAfter - fdsBefore) / count};
}

void raiseOwnFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

unsigned short freePort() {
  asio::io_context ctx;
  tcp::acceptor a(ctx, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  return a.local_endpoint().port();
}

pid_t startCorvane(const std::filesystem::path& dir, unsigned short listenPort, unsigned short backendPort) {
  const auto cfg = dir / "corvane.json";
  std::ofstream(cfg) << fmt::format(
      R"({{"bind": "127.0.0.1:{}", "probe_interval_secs": 60, "servers": [{{"name": "bench", )"
      R"("domains": ["bench.example.com"], "addresses": ["127.0.0.1:{}"]}}]}})",
      listenPort, backendPort);
  const std::string binary = CORVANE_BINARY;
  const std::string cfgArg = cfg.string();
  const std::string envArg = "-env=";
  std::vector<char*> argv{const_cast<char*>(binary.c_str()), const_cast<char*>("-config"),
                          const_cast<char*>(cfgArg.c_str()), const_cast<char*>(envArg.c_str()), nullptr};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 2, (dir / "corvane.log").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  pid_t pid = 0;
  if (posix_spawn(&pid, binary.c_str(), &actions, nullptr, argv.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  // Ready when the listener accepts.
  for (int i = 0; i < 500; ++i) {
    asio::io_context ctx;
    tcp::socket s(ctx);
    boost::system::error_code ec;
    s.connect(tcp::endpoint(asio::ip::address_v4::loopback(), listenPort), ec);
    if (!ec) return pid;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::fprintf(stderr, "corvane did not start listening; see %s\n", (dir / "corvane.log").c_str());
  kill(pid, SIGKILL);
  std::exit(1);
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  raiseOwnFileLimit();
  asio::io_context backendContext(1);
  tcp::acceptor backend(backendContext, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
  const auto backendEndpoint = backend.local_endpoint();
  asio::co_spawn(backendContext, backendAccept(backend), asio::detached);
  std::vector<std::thread> backendThreads;
  backendThreads.emplace_back([&] { backendContext.run(); });

  const auto dir = std::filesystem::temp_directory_path() / fmt::format("corvane-bench-{}", getpid());
  std::filesystem::create_directories(dir);
  const unsigned short proxyPort = freePort();
  const pid_t corvane = startCorvane(dir, proxyPort, backendEndpoint.port());
  const tcp::endpoint proxyEndpoint(asio::ip::address_v4::loopback(), proxyPort);

  struct Row {
    const char* name;
    const char* unit;
    double direct;
    double proxied;
  };
  std::vector<Row> rows;
  rows.push_back({"throughput, 1 stream", "MiB/s", throughputMiBps(backendEndpoint, 1),
                  throughputMiBps(proxyEndpoint, 1)});
  rows.push_back({"throughput, 16 streams", "MiB/s", throughputMiBps(backendEndpoint, 16),
                  throughputMiBps(proxyEndpoint, 16)});
  rows.push_back({"connections, 32 clients", "conn/s", connectionsPerSecond(backendEndpoint, 32),
                  connectionsPerSecond(proxyEndpoint, 32)});

  // Sized to the proxy's descriptors: two sockets per relay, within a 20,000 limit.
  constexpr int kIdleRelays = 3000;
  const IdleCost idle = idleRelays(proxyEndpoint, corvane, kIdleRelays);

  std::printf("%-26s %14s %14s %8s\n", "workload", "direct", "via corvane", "ratio");
  for (const auto& r : rows) {
    std::printf("%-26s %9.0f %-4s %9.0f %-4s %7.2f\n", r.name, r.direct, r.unit, r.proxied, r.unit,
                r.proxied / r.direct);
  }

  std::printf("idle relays (%d): %.1f KiB resident and %.2f descriptors per relay in the proxy\n", kIdleRelays,
              idle.kibPerRelay, idle.fdsPerRelay);

  kill(corvane, SIGTERM);
  waitpid(corvane, nullptr, 0);
  backendContext.stop();
  for (auto& t : backendThreads) t.join();
  std::filesystem::remove_all(dir);
  return 0;
}
