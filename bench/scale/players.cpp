/*
 * Plays the clients of the three workloads from loopback source addresses and turns what happens
 * to them into figures. Each run sets up a state of atomics, spawns a coroutine per client onto
 * Workers, steers the clients from the calling thread by flags and sleeps, and collects their
 * counts and latencies. Login clients open through openRelay, whose one-byte answer proves the
 * path to the backend and back; ping clients connect afresh for each exchange. The state has to
 * outlive Workers, because suspended clients hold references to it until Workers is destroyed.
 */
#include "players.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "backends.hpp"
#include "protocol/protocol.hpp"
#include "workload.hpp"

namespace corvane::bench {

namespace asio = boost::asio;
using asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);
constexpr std::size_t kThreads = 6;
constexpr std::size_t kBurstBytes = 64;
// 127.1.0.1 to 127.1.31.254: fewer than a relay's per-address rate buckets hold.
constexpr std::size_t kSources = 32 * 254;
constexpr auto kStall = std::chrono::seconds(1);

asio::ip::address_v4 sourceAddress(std::size_t i) {
  const auto n = static_cast<std::uint32_t>(i % kSources);
  return asio::ip::address_v4((127u << 24) | (1u << 16) | ((n / 254) << 8) | (1 + n % 254));
}

double micros(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// One single-threaded io_context per thread, running until the handle goes; then the
// clients still waiting are destroyed with their sockets.
class Workers {
 public:
  Workers() {
    for (std::size_t i = 0; i < kThreads; ++i) {
      contexts_.push_back(std::make_unique<asio::io_context>(1));
      // Keeps run() from returning while a context has no client yet.
      guards_.emplace_back(contexts_.back()->get_executor());
    }
    for (auto& c : contexts_) threads_.emplace_back([ctx = c.get()] { ctx->run(); });
  }
  ~Workers() {
    // stop() abandons pending waits rather than finishing them, so a client suspended when its
    // thread stops never gets past its co_await.
    for (auto& c : contexts_) c->stop();
    for (auto& t : threads_) t.join();
  }
  template <class Coro>
  void spawn(std::size_t index, Coro coro) {
    // A client stays on one thread for life, so its own socket and timer need no lock; indexes 0
    // and 6 share a thread.
    asio::co_spawn(*contexts_[index % contexts_.size()], std::move(coro), asio::detached);
  }

 private:
  // Declared first and so destroyed last: the guards still refer to the contexts when they go.
  std::vector<std::unique_ptr<asio::io_context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  std::vector<std::thread> threads_;
};

// Connects from source address `source`; the port is picked with the destination
// known (IP_BIND_ADDRESS_NO_PORT), so every 4-tuple of the address is usable.
asio::awaitable<boost::system::error_code> connectFrom(tcp::socket& s, std::size_t source, const tcp::endpoint& to) {
  boost::system::error_code ec;
  s.open(tcp::v4(), ec);
  if (ec) co_return ec;
  const int one = 1;
  (void)::setsockopt(s.native_handle(), IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
  // Binding needs an open socket but no port yet: 0 leaves the choice to connect.
  s.bind(tcp::endpoint(sourceAddress(source), 0), ec);
  if (ec) co_return ec;
  auto [connectError] = co_await s.async_connect(to, use_tuple);
  if (connectError) co_return connectError;
  s.set_option(tcp::no_delay(true), ec);
  co_return boost::system::error_code{};
}

std::vector<std::uint8_t> loginOpening(const std::string& host, std::int64_t began) {
  // State 2 sends the backend into its login path, which reads exactly nine bytes next: the tag
  // and the time.
  auto bytes = protocol::BuildHandshake(767, host, 25565, 2);
  bytes.push_back('t');
  const auto at = bytes.size();
  bytes.resize(at + sizeof began);
  std::memcpy(bytes.data() + at, &began, sizeof began);
  return bytes;
}

// Connects, sends the login opening stamped now and reads the backend's answer.
asio::awaitable<bool> openRelay(tcp::socket& s, std::size_t source, const tcp::endpoint& to, const std::string& host) {
  // Taken before the socket opens, so time spent connecting and queued at the relay is part of
  // what the backend measures.
  const std::int64_t began = MonotonicNanos();
  if (co_await connectFrom(s, source, to)) co_return false;
  const auto hello = loginOpening(host, began);
  auto [writeError, w] = co_await asio::async_write(s, asio::buffer(hello), use_tuple);
  if (writeError) co_return false;
  char answer = 0;
  auto [readError, r] = co_await asio::async_read(s, asio::buffer(&answer, 1), use_tuple);
  co_return !readError && answer == 'k';
}

asio::awaitable<bool> roundTrip(tcp::socket& s) {
  std::array<char, kBurstBytes> burst;
  burst.fill('b');
  std::array<char, kBurstBytes> answer;
  auto [writeError, w] = co_await asio::async_write(s, asio::buffer(burst), use_tuple);
  if (writeError) co_return false;
  // Waits for all 64 bytes, however the echo is split, so the next burst starts with an empty
  // stream. The content isn't compared.
  auto [readError, r] = co_await asio::async_read(s, asio::buffer(answer), use_tuple);
  co_return !readError;
}

// Latencies one client adds from its own thread and the controller takes.
class Samples {
 public:
  void add(double v) {
    std::lock_guard lock(mu_);
    values_.push_back(v);
  }
  std::vector<double> take() {
    std::lock_guard lock(mu_);
    // Leaves an empty vector behind, so each take returns only what came since the last.
    return std::exchange(values_, {});
  }

 private:
  std::mutex mu_;
  std::vector<double> values_;
};

// Each relay adds one to opened or failed, and an opened one later at most one to lost or closed.
// RunRelays waits on these sums.
struct RelayState {
  explicit RelayState(std::size_t n) : burstSince(n) {}
  std::atomic<std::size_t> opened{0};
  std::atomic<std::size_t> failed{0};
  std::atomic<std::size_t> lost{0};
  std::atomic<std::size_t> closed{0};
  std::atomic<std::size_t> keep{SIZE_MAX};  // relays at this index and above close
  std::atomic<bool> bursting{false};
  std::atomic<bool> recording{false};
  std::vector<std::atomic<std::int64_t>> burstSince;  // MonotonicNanos of a burst waiting for its echo
  Samples bursts;
};

// The endpoint and host are copied into the coroutine, which runs on after the caller's
// expressions are gone; st is a reference and must outlive it.
asio::awaitable<void> heldRelay(std::size_t i, tcp::endpoint to, std::string host, Clock::duration period,
                                RelayState& st) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::socket s(executor);
  if (!co_await openRelay(s, i, to, host)) {
    st.failed.fetch_add(1);
    co_return;
  }
  st.opened.fetch_add(1);
  asio::steady_timer timer(executor);
  // Spread over the period, so the bursts come evenly rather than all at once.
  auto next = Clock::now() + period * static_cast<long>(i % 1000) / 1000;
  // With a 4 s period, relay 250 first wakes 4 x 250 / 1000 = 1 s after it opened.
  for (;;) {
    timer.expires_at(next);
    (void)co_await timer.async_wait(use_tuple);
    // Counts from the last deadline rather than from now, so a slow echo doesn't shift the later
    // bursts.
    next += period;
    // Looked at only on waking, so a relay can take a whole period to notice a lower keep.
    if (i >= st.keep.load()) {
      boost::system::error_code ignored;
      s.close(ignored);
      st.closed.fetch_add(1);
      co_return;
    }
    if (!st.bursting.load()) continue;
    const auto start = Clock::now();
    st.burstSince[i].store(MonotonicNanos());
    if (!co_await roundTrip(s)) {
      st.lost.fetch_add(1);
      co_return;
    }
    // Zero marks that no burst is waiting; the stall count skips such relays.
    st.burstSince[i].store(0);
    if (st.recording.load()) st.bursts.add(micros(Clock::now() - start));
  }
}

struct ProbeState {
  std::atomic<int> ready{0};  // 1 open, -1 failed
  std::atomic<bool> on{false};
  Samples trips;
};

// Back-to-back 64-byte round trips on one relay of its own while `on`.
asio::awaitable<void> probe(tcp::endpoint to, std::string host, ProbeState& ps) {
  const auto executor = co_await asio::this_coro::executor;
  tcp::socket s(executor);
  if (!co_await openRelay(s, kSources - 1, to, host)) {
    ps.ready.store(-1);
    co_return;
  }
  ps.ready.store(1);
  asio::steady_timer timer(executor);
  for (;;) {
    // While off, the relay stays open and silent and the flag is polled every 2 ms.
    if (!ps.on.load()) {
      timer.expires_after(std::chrono::milliseconds(2));
      (void)co_await timer.async_wait(use_tuple);
      continue;
    }
    const auto start = Clock::now();
    if (!co_await roundTrip(s)) co_return;
    ps.trips.add(micros(Clock::now() - start));
  }
}

// One admin GET on a fresh blocking connection, read to its end: milliseconds, or
// nothing when it did not answer 200.
std::optional<double> timeGet(unsigned short port, const std::string& path, const std::string& token) {
  const auto start = Clock::now();
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  // Without a limit a silent admin server would hold up the measuring thread for good.
  const timeval limit{5, 0};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Asking the server to close lets end of stream mark the end of the reply, with no length to
  // parse.
  const std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Bearer " + token +
                              "\r\nConnection: close\r\n\r\n";
  std::string reply;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0 &&
      SendAll(fd, request.data(), request.size())) {
    std::array<char, 65536> chunk;
    for (;;) {
      const ssize_t n = ::recv(fd, chunk.data(), chunk.size(), 0);
      if (n <= 0) break;
      reply.append(chunk.data(), static_cast<std::size_t>(n));
    }
  }
  ::close(fd);
  if (reply.rfind("HTTP/1.1 200", 0) != 0) return std::nullopt;
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Waits, looking every few milliseconds, until `done` holds or `limit` has passed.
template <class Done>
bool waitFor(Done done, Clock::duration limit) {
  // The callers here ignore the result and go on with the counts they find, so a client that never
  // answers costs time but doesn't stop the run.
  const auto until = Clock::now() + limit;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Back-to-back round trips on the probe's relay for `window`: the median of the p99s of
// six slices of it, so that a moment when the shared machine is busy elsewhere moves
// the figure less than it would move one p99 over the whole window.
double probeP99(ProbeState& ps, std::chrono::milliseconds window) {
  constexpr int kSlices = 6;
  (void)ps.trips.take();
  ps.on = true;
  std::vector<double> p99s;
  for (int k = 0; k < kSlices; ++k) {
    // A 3,000 ms window gives six slices of 500 ms, and each take empties the samples for the
    // next.
    std::this_thread::sleep_for(window / kSlices);
    p99s.push_back(Percentile(ps.trips.take(), 0.99));
  }
  ps.on = false;
  return Percentile(p99s, 0.5);
}

}  // namespace

RelayFigures RunRelays(const Relay& relay, const RelayOptions& o) {
  constexpr std::size_t kBatch = 512;  // opened at once: a storm of its own is not the point here
  RelayFigures f;
  RelayState st(o.relays);
  ProbeState ps;
  // Read before the first client connects: the per-relay figures are differences from here.
  const Memory base = MemoryOf(relay.pid);
  const long baseDescriptors = OpenDescriptors(relay.pid);
  f.baseRssKiB = base.rssKiB;
  {
    Workers workers;
    for (std::size_t start = 0; start < o.relays; start += kBatch) {
      const std::size_t end = std::min(o.relays, start + kBatch);
      for (std::size_t i = start; i < end; ++i) {
        workers.spawn(i, heldRelay(i, relay.endpoint, relay.hosts[i % relay.hosts.size()], o.period, st));
      }
      // opened and failed only grow, so comparing their sum with end covers the earlier batches
      // too.
      waitFor([&] { return st.opened + st.failed >= end; }, std::chrono::seconds(30));
    }
    workers.spawn(0, probe(relay.endpoint, relay.hosts[0], ps));
    waitFor([&] { return ps.ready != 0; }, std::chrono::seconds(10));
    f.opened = st.opened;
    f.notOpened = o.relays - f.opened;
    // Idle: no byte moves; a moment for lingering closes and the allocator to settle.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    const Memory idle = MemoryOf(relay.pid);
    const long descriptors = OpenDescriptors(relay.pid);
    // At least 1, so that a run where nothing opened divides by one.
    const auto n = static_cast<double>(std::max<std::size_t>(f.opened, 1));
    // RSS is in KiB: growth of 99,000 KiB over 9,900 relays is 10,240 bytes each.
    f.idleRssBytesPerRelay = static_cast<double>(idle.rssKiB - base.rssKiB) * 1024 / n;
    f.descriptorsPerRelay = static_cast<double>(descriptors - baseDescriptors) / n;

    // The bursts alone, with the admin server asked as it would be by a dashboard.
    st.bursting = true;
    std::this_thread::sleep_for(o.period);  // every relay has had its first burst
    st.recording = true;
    const auto cpuFrom = CpuTimes(relay.pid);
    const auto from = Clock::now();
    while (Clock::now() - from < o.window) {
      const auto turn = Clock::now();
      if (relay.adminPort != 0) {
        for (const auto& [path, into] :
             {std::pair{"/api/overview", &f.overviewMillis}, std::pair{"/metrics", &f.metricsMillis}}) {
          if (const auto ms = timeGet(relay.adminPort, path, relay.adminToken)) {
            into->push_back(*ms);
          } else {
            ++f.adminFailures;
          }
        }
      }
      // One round of GETs every 250 ms; a round that took longer is followed at once by the next.
      std::this_thread::sleep_until(turn + std::chrono::milliseconds(250));
    }
    const auto cpuTo = CpuTimes(relay.pid);
    // The last round can overrun the window, so rates divide by the time that really passed.
    const double took = seconds(Clock::now() - from);
    st.recording = false;
    const auto burstTimes = st.bursts.take();
    f.burstsPerSecond = static_cast<double>(burstTimes.size()) / took;
    f.burstP99Micros = Percentile(burstTimes, 0.99);
    f.cpuPerSecond = {(cpuTo.user - cpuFrom.user) / took, (cpuTo.system - cpuFrom.system) / took};
    const Memory busy = MemoryOf(relay.pid);
    f.busyRssBytesPerRelay = static_cast<double>(busy.rssKiB - base.rssKiB) * 1024 / n;
    // A burst sent more than a second ago and still unanswered counts as stalled; a younger one
    // may just be in flight.
    const std::int64_t stallBefore = MonotonicNanos() - std::chrono::nanoseconds(kStall).count();
    for (const auto& since : st.burstSince) {
      const auto at = since.load();
      if (at != 0 && at < stallBefore) ++f.stalled;
    }

    // Round trips on one more relay, all the others open and bursting.
    f.p99ManyMicros = probeP99(ps, o.probeWindow);

    // The same with `few` left open.
    st.keep = o.few;
    const std::size_t closing = f.opened > o.few ? f.opened - o.few : 0;
    // Lost relays count too, since they'll never reach closed; the limit allows a full period for
    // the last to wake.
    waitFor([&] { return st.closed + st.lost >= closing; }, o.period + std::chrono::seconds(5));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    f.p99FewMicros = probeP99(ps, o.probeWindow);
    f.lost = st.lost;
  }  // every relay closes here
  return f;
}

namespace {

struct StormState {
  std::atomic<std::size_t> answered{0};
  std::atomic<std::size_t> refused{0};
  std::atomic<std::size_t> lost{0};
  std::atomic<std::int64_t> first{0};
  std::atomic<std::int64_t> last{0};
};

asio::awaitable<void> stormPlayer(std::size_t i, tcp::endpoint to, std::string host, Clock::time_point at,
                                  StormState& st) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, at);
  (void)co_await timer.async_wait(use_tuple);
  const auto now = MonotonicNanos();
  std::int64_t expected = 0;
  // Succeeds only while first is still 0, so one player on one thread sets it.
  st.first.compare_exchange_strong(expected, now);
  // Raises last to the maximum: a failed exchange reloads last, and the loop ends once now is
  // stored or another player's time is as late.
  for (auto last = st.last.load(); last < now && !st.last.compare_exchange_weak(last, now);) {
  }
  tcp::socket s(executor);
  if (!co_await openRelay(s, i, to, host)) {
    st.refused.fetch_add(1);
    co_return;
  }
  st.answered.fetch_add(1);
  char byte = 0;  // held until the run ends; anything else is a lost player
  (void)co_await s.async_read_some(asio::buffer(&byte, 1), use_tuple);
  // Reached only if the read finishes; a player still held when Workers goes is destroyed at the
  // co_await and isn't counted.
  st.lost.fetch_add(1);
}

// The TcpExt counters of /proc/net/netstat by name.
long tcpExt(const std::string& name) {
  std::ifstream in("/proc/net/netstat");
  std::string names;
  std::string values;
  // The file comes in pairs of lines, names then values, with the same prefix, so both are walked
  // word by word in step.
  while (std::getline(in, names) && std::getline(in, values)) {
    if (names.rfind("TcpExt:", 0) != 0) continue;
    std::istringstream n(names);
    std::istringstream v(values);
    std::string key;
    std::string value;
    while (n >> key && v >> value) {
      if (key == name) return std::strtol(value.c_str(), nullptr, 10);
    }
  }
  return 0;
}

}  // namespace

StormFigures RunStorm(const Relay& relay, BackendTally& tally, std::size_t players, std::chrono::milliseconds spread) {
  StormFigures f;
  f.players = players;
  StormState st;
  const auto stampsBefore = tally.stamps.load();
  const long overflowsBefore = tcpExt("ListenOverflows");
  const long dropsBefore = tcpExt("ListenDrops");
  {
    Workers workers;
    // The start lies 100 ms ahead to leave time for spawning before the first player is due.
    const auto start = Clock::now() + std::chrono::milliseconds(100);
    for (std::size_t i = 0; i < players; ++i) {
      // Whole milliseconds: with 8,000 players over 1,000 ms, player 4000 is due at 500 ms and
      // eight players share each one.
      const auto at = start + spread * static_cast<long>(i) / static_cast<long>(players);
      workers.spawn(i, stormPlayer(i, relay.endpoint, relay.hosts[i % relay.hosts.size()], at, st));
    }
    waitFor([&] { return st.answered + st.refused >= players; }, spread + std::chrono::seconds(15));
    // Held a moment more: a player dropped after its answer shows here.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    f.answered = st.answered;
    f.refused = st.refused;
    f.unanswered = players - f.answered - f.refused;
    f.lostWhileHeld = st.lost;
  }
  f.spreadSeconds = static_cast<double>(st.last - st.first) / 1e9;
  f.listenOverflows = tcpExt("ListenOverflows") - overflowsBefore;
  f.listenDrops = tcpExt("ListenDrops") - dropsBefore;
  // The tally outlives single runs, so this storm's samples are those from stampsBefore on, capped
  // at the slots there are.
  const auto stampsAfter = std::min<std::uint64_t>(tally.stamps.load(), kMaxStamps);
  std::vector<double> seen;
  for (auto i = stampsBefore; i < stampsAfter; ++i) seen.push_back(tally.stampMicros[i].load());
  f.seenP50Micros = Percentile(seen, 0.50);
  f.seenP99Micros = Percentile(seen, 0.99);
  if (!seen.empty()) f.seenMaxMicros = *std::max_element(seen.begin(), seen.end());
  return f;
}

namespace {

struct PingState {
  std::atomic<bool> measuring{false};
  std::atomic<bool> stop{false};
};

// One per client and written by it alone; read only after the threads have joined, so it needs no
// atomics.
struct PingTally {
  std::vector<double> latencies;
  std::size_t failures = 0;
};

asio::awaitable<void> pinger(std::size_t i, tcp::endpoint to, std::vector<std::uint8_t> request, Exchange exchange,
                             const PingState& st, PingTally& tally) {
  const auto executor = co_await asio::this_coro::executor;
  std::vector<std::uint8_t> answer;
  std::array<std::uint8_t, 4096> chunk;
  // Each client keeps to its source address; its round of addresses is its own.
  while (!st.stop.load(std::memory_order_relaxed)) {
    const auto start = Clock::now();
    tcp::socket s(executor);
    bool ok = !co_await connectFrom(s, i, to);
    if (ok && exchange == Exchange::Status) {
      auto [ec, n] = co_await asio::async_write(s, asio::buffer(request), use_tuple);
      answer.clear();
      while (!ec && CompleteFrames(answer) < 2) {  // the status document, then the pong
        // A read can bring part of a frame or both at once, so the bytes pile up until two whole
        // frames are there.
        std::tie(ec, n) = co_await s.async_read_some(asio::buffer(chunk), use_tuple);
        answer.insert(answer.end(), chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(n));
      }
      ok = CompleteFrames(answer) >= 2;
    } else if (ok) {
      auto [ec, n] = co_await s.async_read_some(asio::buffer(chunk), use_tuple);
      // Only an orderly end of stream counts; a byte or a reset is a failure.
      ok = ec == asio::error::eof;
    }
    boost::system::error_code ignored;
    s.close(ignored);
    if (!ok) {
      ++tally.failures;
      continue;
    }
    // An exchange counts by when it ends, even if it began before the window.
    if (st.measuring.load(std::memory_order_relaxed)) tally.latencies.push_back(micros(Clock::now() - start));
  }
}

}  // namespace

PingFigures RunPings(const tcp::endpoint& target, const std::string& host, BackendTally& tally, Exchange exchange,
                     std::size_t clients, std::chrono::milliseconds window) {
  PingFigures f;
  PingState st;
  // Full size from the start: the clients hold references into it.
  std::vector<PingTally> tallies(clients);
  auto request = protocol::BuildHandshake(767, host, 25565, 1);
  const std::uint8_t statusAndPing[] = {0x01, 0x00, 0x09, 0x01, 1, 2, 3, 4, 5, 6, 7, 8};
  request.insert(request.end(), std::begin(statusAndPing), std::end(statusAndPing));
  double took = 0;
  {
    Workers workers;
    for (std::size_t i = 0; i < clients; ++i) workers.spawn(i, pinger(i, target, request, exchange, st, tallies[i]));
    std::this_thread::sleep_for(std::chrono::seconds(1));  // every client under way
    const auto acceptedBefore = tally.accepted.load();
    const auto from = Clock::now();
    st.measuring = true;
    std::this_thread::sleep_for(window);
    st.measuring = false;
    took = seconds(Clock::now() - from);
    // Pings answered by the relay itself add nothing here; one passed on to a game port does.
    f.backendConnections = tally.accepted.load() - acceptedBefore;
    st.stop = true;
  }  // the clients still in an exchange end with their workers
  std::vector<double> all;
  for (auto& t : tallies) {
    all.insert(all.end(), t.latencies.begin(), t.latencies.end());
    f.failures += t.failures;
  }
  f.perSecond = static_cast<double>(all.size()) / took;
  f.p50Micros = Percentile(all, 0.50);
  f.p99Micros = Percentile(all, 0.99);
  return f;
}

}  // namespace corvane::bench
