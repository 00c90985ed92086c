/*
 * Drives client connections at a target and turns what they see into rates, latencies, CPU cost
 * and memory per connection. The timed workloads build their clients first, then hand them to
 * runWindow, which starts them, lets them warm up, reads clock, CPU and counter at both ends of
 * the window, and stops and joins them. Clients and the measuring thread share only the two flags
 * in Phase and, for downloads, a byte counter; each tally belongs to one client until the join.
 * The idle measurement has no window: it compares the relay process before and after its
 * connections are opened.
 */
#include "load.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "backend.hpp"
#include "proc.hpp"
#include "workload.hpp"

namespace corvane::bench {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

// Errors come back as the first element of the result instead of being thrown, so a client can
// count a failure and carry on.
constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kUploadChunk = 1024 * 1024;  // one write(2) per MiB, as bulk clients do
constexpr std::size_t kPingBytes = 64;

// One single-threaded io_context per thread, clients spread over them round robin:
// no scheduler lock is shared between the tool's threads.
class Workers {
 public:
  explicit Workers(std::size_t threads) {
    // At least one context must exist, because spawn takes the index modulo their number.
    for (std::size_t i = 0; i < std::max<std::size_t>(threads, 1); ++i) {
      contexts_.push_back(std::make_unique<asio::io_context>(1));
    }
  }
  template <class Coro>
  void spawn(std::size_t index, Coro coro) {
    // With 6 contexts, 128 clients land as 22 on each of the first two and 21 on each of the
    // others. Spawning has to come before start: run() returns at once on a context that has no
    // work.
    asio::co_spawn(*contexts_[index % contexts_.size()], std::move(coro), asio::detached);
  }
  void start() {
    for (auto& c : contexts_) threads_.emplace_back([ctx = c.get()] { ctx->run(); });
  }
  // Returns once every client has ended.
  void join() {
    // run() returns when its context has no work left, so clients that loop until told to stop
    // need phase.stop set before this call.
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<std::thread> threads_;
};

// Set by the measuring thread, read by the clients.
struct Phase {
  // Latencies are kept only while this is true; the clients run the same loop either way.
  std::atomic<bool> measuring{false};
  // Looked at between iterations, so an exchange already under way is finished first.
  std::atomic<bool> stop{false};
};

// One end of the measured window. The CPU reading is empty when there is no relay process to
// charge, as in direct runs.
struct Mark {
  Clock::time_point at;
  std::optional<CpuTime> cpu;
};

Mark mark(RelayPid relay) { return {Clock::now(), relay ? std::optional(CpuTimes(*relay)) : std::nullopt}; }

double seconds(const Mark& from, const Mark& to) { return std::chrono::duration<double>(to.at - from.at).count(); }

std::optional<CpuTime> cpuBetween(const Mark& from, const Mark& to) {
  if (!from.cpu || !to.cpu) return std::nullopt;
  return CpuTime{to.cpu->user - from.cpu->user, to.cpu->system - from.cpu->system};
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// The mode byte is itself the first of bytesAfterHandshake, the rest being filler: 64 gives the
// mode and 63 times 'x'. The count must be at least 1, since 0 would trim the mode byte off again.
std::vector<std::uint8_t> opening(Mode mode, std::size_t bytesAfterHandshake) {
  auto bytes = LoginHandshake();
  bytes.push_back(static_cast<std::uint8_t>(mode));
  bytes.resize(bytes.size() + bytesAfterHandshake - 1, 'x');
  return bytes;
}

// Only a failed connect counts as failure; an error from setting no_delay is dropped.
asio::awaitable<bool> connect(tcp::socket& s, const tcp::endpoint& target) {
  auto [ec] = co_await s.async_connect(target, use_tuple);
  if (ec) co_return false;
  s.set_option(tcp::no_delay(true), ec);
  co_return true;
}

// Bulk clients: one thread per stream with blocking system calls, as bulk tools do. A
// blocked send or recv is woken by the kernel itself, with no readiness wait between,
// so the client costs next to nothing per byte and the path in front of it sets the
// pace. A stalled path ends the stream after kStreamStallSeconds rather than hanging the run.
constexpr int kStreamStallSeconds = 10;

// A blocking loopback connection to `target` that has sent the opening for `mode`, or -1.
int openStream(const tcp::endpoint& target, Mode mode) {
  // An IPv4 socket, so the target must be an IPv4 endpoint.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // When a timeout expires, recv or send fails with an error other than EINTR, which DiscardSome
  // reports as 0 and SendAll as false. Both stream loops end on that.
  const timeval stall{kStreamStallSeconds, 0};
  const int one = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &stall, sizeof stall);
  (void)::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // Just the handshake and the mode byte: filler sent to a sink would be counted as payload.
  const auto hello = opening(mode, 1);
  const tcp::endpoint::data_type* to = target.data();
  if (::connect(fd, to, static_cast<socklen_t>(target.size())) != 0 || !SendAll(fd, hello.data(), hello.size())) {
    ::close(fd);
    // The descriptor is already closed here; on success the caller owns it and must close it.
    return -1;
  }
  return fd;
}

// Counts nothing itself: uploaded bytes are taken from the backend's total, so data still sitting
// in socket buffers along the path is not credited.
void uploadStream(tcp::endpoint target, const Phase& phase) {
  const int fd = openStream(target, Mode::Sink);
  if (fd < 0) return;
  // Shared by all upload threads, which only read it; initialisation of a function's static is
  // thread-safe.
  static const std::vector<char> chunk(kUploadChunk, 'u');
  while (!phase.stop.load(std::memory_order_relaxed) && SendAll(fd, chunk.data(), chunk.size())) {
  }
  ::close(fd);
}

// Counts on this side, because the backend keeps no total for what its source sends.
void downloadStream(tcp::endpoint target, const Phase& phase, std::atomic<std::uint64_t>& received) {
  const int fd = openStream(target, Mode::Source);
  if (fd < 0) return;
  while (!phase.stop.load(std::memory_order_relaxed)) {
    const std::size_t n = DiscardSome(fd);
    // Zero stands for end of stream, an error or a stall alike.
    if (n == 0) break;
    received.fetch_add(n, std::memory_order_relaxed);
  }
  ::close(fd);
}

// The bulk clients' threads, started and joined the way Workers are.
class StreamThreads {
 public:
  void add(std::function<void()> stream) { streams_.push_back(std::move(stream)); }
  void start() {
    // The callables are moved into their threads, so a set of streams can be started only once.
    for (auto& s : streams_) threads_.emplace_back(std::move(s));
  }
  void join() {
    for (auto& t : threads_) t.join();
    threads_.clear();
  }

 private:
  std::vector<std::function<void()>> streams_;
  std::vector<std::thread> threads_;
};

// Written by one client on one context's thread and read after the join, which is why it needs no
// lock.
struct ClientTally {
  std::vector<double> latencies;  // microseconds, completed inside the window
  std::size_t failures = 0;
};

asio::awaitable<void> cycler(tcp::endpoint target, const Phase& phase, ClientTally& tally,
                             std::vector<std::uint8_t> prefix) {
  const auto executor = co_await asio::this_coro::executor;
  auto hello = opening(Mode::Cycle, kCycleBytes);
  // The prefix has to lead: a PROXY header is expected ahead of the handshake, and the backend
  // looks for it at the very first byte.
  hello.insert(hello.begin(), prefix.begin(), prefix.end());
  std::array<char, kCycleBytes> answer;
  while (!phase.stop.load(std::memory_order_relaxed)) {
    const auto start = Clock::now();
    tcp::socket s(executor);
    bool ok = co_await connect(s, target);
    if (ok) {
      auto [writeError, w] = co_await asio::async_write(s, asio::buffer(hello), use_tuple);
      auto [readError, r] = co_await asio::async_read(s, asio::buffer(answer), use_tuple);
      ok = !writeError && !readError;
    }
    boost::system::error_code ignored;
    // Closed before the clock is read again, so a cycle's latency covers connect through close.
    s.close(ignored);
    if (!ok) {
      // Failures count during warm-up and after the window too, unlike latencies.
      ++tally.failures;
      continue;
    }
    // The moment of completion decides: a cycle begun in warm-up but finished inside the window
    // counts, one that finishes after it does not.
    if (phase.measuring.load(std::memory_order_relaxed)) tally.latencies.push_back(micros(Clock::now() - start));
  }
}

// Keeps a single connection for the whole run, so any error ends the client and is counted once,
// where cycler would try again.
asio::awaitable<void> pinger(tcp::endpoint target, const Phase& phase, ClientTally& tally) {
  tcp::socket s(co_await asio::this_coro::executor);
  if (!co_await connect(s, target)) {
    ++tally.failures;
    co_return;
  }
  const auto hello = opening(Mode::Echo, kPingBytes);
  std::array<char, kPingBytes> ping;
  ping.fill('p');
  std::array<char, kPingBytes> answer;
  // This first exchange is left untimed, as it also carries the connection's setup. The backend
  // returns the mode byte with the 63 filler bytes, so the answer is the same 64 bytes as every
  // later one.
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(hello), use_tuple);
  if (!ec) std::tie(ec, n) = co_await asio::async_read(s, asio::buffer(answer), use_tuple);
  while (!ec && !phase.stop.load(std::memory_order_relaxed)) {
    const auto start = Clock::now();
    std::tie(ec, n) = co_await asio::async_write(s, asio::buffer(ping), use_tuple);
    if (!ec) std::tie(ec, n) = co_await asio::async_read(s, asio::buffer(answer), use_tuple);
    if (!ec && phase.measuring.load(std::memory_order_relaxed)) tally.latencies.push_back(micros(Clock::now() - start));
  }
  if (ec) ++tally.failures;
}

asio::awaitable<void> statusPinger(tcp::endpoint target, const Phase& phase, ClientTally& tally) {
  const auto executor = co_await asio::this_coro::executor;
  auto request = StatusHandshake();
  const std::uint8_t statusAndPing[] = {0x01, 0x00, 0x09, 0x01, 1, 2, 3, 4, 5, 6, 7, 8};
  request.insert(request.end(), std::begin(statusAndPing), std::end(statusAndPing));
  std::vector<std::uint8_t> answer;
  std::array<std::uint8_t, 4096> chunk;
  while (!phase.stop.load(std::memory_order_relaxed)) {
    const auto start = Clock::now();
    tcp::socket s(executor);
    bool ok = co_await connect(s, target);
    if (ok) {
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(request), use_tuple);
      // Leftover frames from the previous exchange would satisfy the loop below without a single
      // read.
      answer.clear();
      while (!ec && CompleteFrames(answer) < 2) {  // the status document, then the pong
        // An answer may arrive in pieces, so the bytes are gathered and the frames counted again
        // after each read. A failed read brings n = 0 and appends nothing.
        std::tie(ec, n) = co_await s.async_read_some(asio::buffer(chunk), use_tuple);
        answer.insert(answer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
      }
      // Judged by the frames received: a failed write leaves the answer empty and so fails here as
      // well.
      ok = CompleteFrames(answer) >= 2;
    }
    boost::system::error_code ignored;
    s.close(ignored);
    if (!ok) {
      ++tally.failures;
      continue;
    }
    if (phase.measuring.load(std::memory_order_relaxed)) tally.latencies.push_back(micros(Clock::now() - start));
  }
}

// Runs the clients already spawned on `workers` through warm-up and the window, then
// stops them. `counter` is read at both ends of the window; `counted` gets the change.
template <class Clients, class Counter>
std::pair<Mark, Mark> runWindow(const LoadOptions& options, Clients& workers, Phase& phase, RelayPid relay,
                                Counter&& counter, std::uint64_t& counted) {
  workers.start();
  std::this_thread::sleep_for(options.warmup);
  // The counter is read just outside the two marks, before the first and after the second, so the
  // clock and CPU readings sit next to the window itself.
  const std::uint64_t before = counter();
  const Mark from = mark(relay);
  phase.measuring.store(true);
  std::this_thread::sleep_for(options.window);
  phase.measuring.store(false);
  const Mark to = mark(relay);
  counted = counter() - before;
  // Set only after the closing readings, so that winding the clients down is not charged to the
  // window.
  phase.stop.store(true);
  // The tallies may be read only once this has returned.
  workers.join();
  return {from, to};
}

// Adds to `failures` without resetting it, so the caller passes a count that starts at zero.
// Latencies come out grouped by client, not sorted.
std::vector<double> merged(std::vector<ClientTally>& tallies, std::size_t& failures) {
  std::vector<double> all;
  for (auto& t : tallies) {
    all.insert(all.end(), t.latencies.begin(), t.latencies.end());
    failures += t.failures;
  }
  return all;
}

}  // namespace

Throughput Load::throughput(const tcp::endpoint& target, RelayPid relay, Direction direction, std::size_t streams) {
  StreamThreads workers;
  Phase phase;
  std::atomic<std::uint64_t> received{0};
  for (std::size_t i = 0; i < streams; ++i) {
    if (direction == Direction::Upload) {
      // The references stay valid because runWindow joins the threads before it returns, while
      // phase and received are still in scope.
      workers.add([target, &phase] { uploadStream(target, phase); });
    } else {
      workers.add([target, &phase, &received] { downloadStream(target, phase, received); });
    }
  }
  std::uint64_t bytes = 0;
  const auto [from, to] = runWindow(
      options_, workers, phase, relay,
      [&] { return direction == Direction::Upload ? backend_.sunkBytes() : received.load(); }, bytes);
  Throughput result;
  // Decimal gigabytes: 15e9 bytes in 1.5 s give 10 GB/s, and 3 s of relay CPU over them give 0.2 s
  // per GB. With nothing moved, the CPU figure stays empty rather than dividing by zero.
  const double gb = static_cast<double>(bytes) / 1e9;
  result.gbPerSecond = gb / seconds(from, to);
  if (const auto cpu = cpuBetween(from, to); cpu && gb > 0) result.cpuSecondsPerGb = cpu->total() / gb;
  return result;
}

Cycles Load::cycles(const tcp::endpoint& target, RelayPid relay, std::size_t inFlight,
                    const std::vector<std::uint8_t>& prefix) {
  Workers workers(options_.threads);
  Phase phase;
  // Sized before any client is spawned, because each holds a reference to its element and growing
  // the vector would move them.
  std::vector<ClientTally> tallies(inFlight);
  for (std::size_t i = 0; i < inFlight; ++i) workers.spawn(i, cycler(target, phase, tallies[i], prefix));
  // No outside counter is needed here: the number of latencies recorded is the number of cycles
  // completed in the window.
  std::uint64_t unused = 0;
  const auto [from, to] = runWindow(
      options_, workers, phase, relay, [] { return std::uint64_t{0}; }, unused);
  Cycles result;
  auto all = merged(tallies, result.failures);
  result.perSecond = static_cast<double>(all.size()) / seconds(from, to);
  result.p50Micros = Percentile(all, 0.50);
  result.p99Micros = Percentile(all, 0.99);
  if (const auto cpu = cpuBetween(from, to); cpu && !all.empty()) {
    // Microseconds per CPU second, spread over the cycles: with 20,000 cycles the factor is 50, so
    // 0.6 s of CPU becomes 30 us per cycle.
    const double perCycle = 1e6 / static_cast<double>(all.size());
    result.cpuMicrosPerCycle = cpu->total() * perCycle;
    result.userMicrosPerCycle = cpu->user * perCycle;
    result.systemMicrosPerCycle = cpu->system * perCycle;
  }
  return result;
}

Latency Load::pingPong(const tcp::endpoint& target) {
  // One thread is enough for the single client.
  Workers workers(1);
  Phase phase;
  std::vector<ClientTally> tallies(1);
  workers.spawn(0, pinger(target, phase, tallies[0]));
  std::uint64_t unused = 0;
  runWindow(
      options_, workers, phase, std::nullopt, [] { return std::uint64_t{0}; }, unused);
  std::size_t failures = 0;
  auto all = merged(tallies, failures);
  return {Percentile(all, 0.50), Percentile(all, 0.99)};
}

StatusRate Load::statusPings(const tcp::endpoint& target, std::size_t inFlight) {
  Workers workers(options_.threads);
  Phase phase;
  std::vector<ClientTally> tallies(inFlight);
  for (std::size_t i = 0; i < inFlight; ++i) workers.spawn(i, statusPinger(target, phase, tallies[i]));
  StatusRate result;
  // Counting the backend's accepts shows how many exchanges reached it: a relay answering from its
  // own cache adds next to none, a direct run about one each.
  const auto [from, to] = runWindow(
      options_, workers, phase, std::nullopt, [&] { return backend_.accepted(); }, result.backendConnections);
  const auto all = merged(tallies, result.failures);
  result.perSecond = static_cast<double>(all.size()) / seconds(from, to);
  return result;
}

namespace {

// Opens its share one after another, so the number of openers bounds how many connects are in
// progress at once. A failure is counted and the next connection tried.
asio::awaitable<void> opener(tcp::endpoint target, std::size_t count, std::vector<tcp::socket>& held,
                             std::size_t& failures) {
  const auto executor = co_await asio::this_coro::executor;
  const auto hello = opening(Mode::Echo, kCycleBytes);
  std::array<char, kCycleBytes> answer;
  for (std::size_t i = 0; i < count; ++i) {
    tcp::socket s(executor);
    bool ok = co_await connect(s, target);
    if (ok) {
      auto [writeError, w] = co_await asio::async_write(s, asio::buffer(hello), use_tuple);
      auto [readError, r] = co_await asio::async_read(s, asio::buffer(answer), use_tuple);
      ok = !writeError && !readError;  // the echo proves the relay carries bytes both ways
    }
    if (ok) {
      // Moving the socket out keeps the connection open after the coroutine ends; one that failed
      // is closed when `s` goes out of scope.
      held.push_back(std::move(s));
    } else {
      ++failures;
    }
  }
}

}  // namespace

IdleMemory Load::idle(const tcp::endpoint& target, pid_t relay, std::size_t count) {
  constexpr std::size_t kOpeners = 64;
  const Memory before = MemoryOf(relay);
  const long descriptorsBefore = OpenDescriptors(relay);
  Workers workers(options_.threads);  // outlives the sockets it serves
  std::vector<std::vector<tcp::socket>> held(kOpeners);
  std::vector<std::size_t> failures(kOpeners, 0);
  for (std::size_t i = 0; i < kOpeners; ++i) {
    // The remainder goes one each to the first openers: 7000 over 64 is 109 with 24 left, so 24
    // openers take 110 and 40 take 109.
    const std::size_t share = count / kOpeners + (i < count % kOpeners ? 1 : 0);
    workers.spawn(i, opener(target, share, held[i], failures[i]));
  }
  workers.start();
  // No stop flag is involved, since an opener ends by itself when its share is done.
  workers.join();  // every relay is open and idle from here on
  const Memory after = MemoryOf(relay);
  const long descriptorsAfter = OpenDescriptors(relay);
  IdleMemory result;
  // Only connections that opened and echoed are counted, so the averages divide by what the relay
  // really holds, and a shortfall shows as fewer than `count`.
  for (const auto& h : held) result.connections += h.size();
  if (result.connections > 0) {
    const auto n = static_cast<double>(result.connections);
    // Growth in KiB turned into bytes per connection: 14,000 KiB over 7000 connections is 2048
    // bytes each.
    result.rssBytesPerConnection = static_cast<double>(after.rssKiB - before.rssKiB) * 1024 / n;
    result.pssBytesPerConnection = static_cast<double>(after.pssKiB - before.pssKiB) * 1024 / n;
    result.descriptorsPerConnection = static_cast<double>(descriptorsAfter - descriptorsBefore) / n;
  }
  return result;  // `held` closes every connection on the way out
}

}  // namespace corvane::bench
