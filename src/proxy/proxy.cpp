#include "proxy/proxy.hpp"

#include <algorithm>
#include <exception>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/deadline.hpp"
#include "base/dial.hpp"
#include "base/io_pool.hpp"
#include "base/log.hpp"
#include "base/net.hpp"
#include "base/shutdown.hpp"
#include "health/tracker.hpp"
#include "protocol/protocol.hpp"
#include "protocol/stream.hpp"
#include "proxy/proxy_header.hpp"

namespace corvane::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kAnswerDeadline = 10s;  // refusals and cached status answers
constexpr std::string_view kServerFull = "\u00a7cServer is full";

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

void closeQuietly(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}

// Releases a connection's per-address slot when handling ends.
class IpSlot {
 public:
  IpSlot(std::function<void()> release) : release_(std::move(release)) {}
  ~IpSlot() { release_(); }
  IpSlot(const IpSlot&) = delete;
  IpSlot& operator=(const IpSlot&) = delete;

 private:
  std::function<void()> release_;
};

// Counts a relay as active for as long as it lives.
class ActiveRelay {
 public:
  ActiveRelay(std::atomic<std::int64_t>& all, std::atomic<std::int64_t>& server) : all_(all), server_(server) {
    all_.fetch_add(1, std::memory_order_relaxed);
    server_.fetch_add(1, std::memory_order_relaxed);
  }
  ~ActiveRelay() {
    all_.fetch_sub(1, std::memory_order_relaxed);
    server_.fetch_sub(1, std::memory_order_relaxed);
  }
  ActiveRelay(const ActiveRelay&) = delete;
  ActiveRelay& operator=(const ActiveRelay&) = delete;

 private:
  std::atomic<std::int64_t>& all_;
  std::atomic<std::int64_t>& server_;
};

std::string peerIpText(const tcp::socket& socket) {
  boost::system::error_code ec;
  const auto remote = socket.remote_endpoint(ec);
  return ec ? std::string() : base::IpText(remote.address());
}

bool isTransientAcceptError(const boost::system::error_code& ec) {
  namespace err = asio::error;
  return ec == err::no_descriptors || ec == err::no_buffer_space || ec == err::no_memory ||
         ec == err::connection_aborted || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == err::connection_reset;
}

}  // namespace

std::string offlineMessage(const config::Server& server) {
  if (!server.OfflineMOTD.empty()) return server.OfflineMOTD;
  return "\u00a7c" + server.Name + " is offline";
}

Proxy::Proxy(config::Manager& cfg, health::Tracker& health, base::Logger& log)
    : cfg_(cfg), health_(health), log_(log) {
  rt_.store(router::Router::New(cfg_.Current()), std::memory_order_release);
  cfg_.OnChange([this](const config::ConfigPtr& next) {
    rt_.store(router::Router::New(next), std::memory_order_release);
  });
}

bool Proxy::acquireIP(const std::string& ip, std::int64_t limit) {
  std::lock_guard lock(ipMu_);
  auto it = ipConns_.find(ip);
  const std::int64_t count = it == ipConns_.end() ? 0 : it->second;
  if (limit > 0 && count >= limit) return false;
  if (it == ipConns_.end()) {
    ipConns_.emplace(ip, 1);
  } else {
    ++it->second;
  }
  return true;
}

void Proxy::releaseIP(const std::string& ip) {
  std::lock_guard lock(ipMu_);
  auto it = ipConns_.find(ip);
  if (it == ipConns_.end()) return;
  if (--it->second < 1) ipConns_.erase(it);
}

asio::awaitable<Status> Proxy::Serve(base::ShutdownSignal& shutdown, tcp::acceptor& listener, base::IoPool& workers) {
  auto executor = co_await asio::this_coro::executor;
  // The listener closer: closing makes the pending accept fail, which ends the loop.
  auto closer = shutdown.onFire([&listener, executor] {
    asio::post(executor, [&listener] {
      boost::system::error_code ignored;
      listener.close(ignored);
    });
  });

  auto backoff = 5ms;
  auto lastWarning = std::chrono::steady_clock::time_point{};
  for (;;) {
    auto [ec, player] = co_await listener.async_accept(workers.next(), use_tuple);
    if (!ec) {
      backoff = 5ms;
      auto playerExecutor = player.get_executor();
      asio::co_spawn(playerExecutor, handle(std::move(player)), [this](std::exception_ptr failure) {
        if (failure) log_.error("connection handler failed", {{"err", DescribeException(failure)}});
      });
      continue;
    }
    if (shutdown.fired()) co_return Status{};
    if (ec == asio::error::timed_out || ec == asio::error::try_again) continue;
    if (isTransientAcceptError(ec)) {
      // Out of descriptors or buffers: keep serving the players already here and try
      // again shortly instead of giving up the listener.
      const auto now = std::chrono::steady_clock::now();
      if (now - lastWarning >= 1s) {
        lastWarning = now;
        log_.warn("accept failed, retrying", {{"err", ec}});
      }
      if (co_await base::SleepUnlessShutdown(shutdown, backoff)) co_return Status{};
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1000ms);
      continue;
    }
    co_return Error("accept: " + ec.message(), ec);
  }
}

asio::awaitable<void> Proxy::handle(tcp::socket player) {
  // 1. The player socket belongs to this frame and is closed when handling ends; the
  //    guards below are declared in the reverse order of the clean-up.
  auto executor = co_await asio::this_coro::executor;
  // 2. One configuration record for the whole connection.
  const config::ConfigPtr cfg = cfg_.Current();
  stats_.total.fetch_add(1, std::memory_order_relaxed);  // 3

  const std::string ip = peerIpText(player);  // 4
  if (!acquireIP(ip, cfg->MaxConnsPerIP)) {  // 5
    stats_.rejected.fetch_add(1, std::memory_order_relaxed);
    co_return;
  }
  IpSlot slot([this, &ip] { releaseIP(ip); });

  // 6. The handshake, within the handshake time limit.
  protocol::HandshakeResult read;
  {
    base::Deadline deadline(executor);
    // Closing, not cancelling: a cancel only reaches a read that is waiting, so one
    // that had just completed would leave the next read without any limit.
    deadline.arm(cfg->HandshakeTimeout(), [&player] { closeQuietly(player); });
    read = co_await protocol::ReadHandshake(player);
    deadline.cancel();  // 7
    if (deadline.expired()) read.status = Error("read: i/o timeout", asio::error::timed_out);
  }
  if (!read.status) {
    log_.debug("bad handshake", {{"remote", ip}, {"err", read.status.error()}});
    co_return;
  }
  const protocol::Handshake& handshake = read.handshake;

  // 8. Route. The shared handle keeps the entry valid if the router is replaced.
  const auto server = router()->MatchShared(handshake.Host);
  if (!server) {  // 9
    stats_.unknown.fetch_add(1, std::memory_order_relaxed);
    log_.debug("unknown host", {{"remote", ip}, {"host", handshake.Host}});
    co_await reject(player, handshake, cfg->UnknownMOTD);
    co_return;
  }

  serverStats& counters = stats_.server(server->Name);  // 10
  counters.total.fetch_add(1, std::memory_order_relaxed);

  if (server->MaxConnections > 0 &&
      counters.active.load(std::memory_order_relaxed) >= server->MaxConnections) {  // 11
    stats_.rejected.fetch_add(1, std::memory_order_relaxed);
    co_await reject(player, handshake, kServerFull);
    co_return;
  }

  if (handshake.IsStatus()) {  // 12
    if (auto cached = health_.Cached(server->Name, 3 * cfg->ProbeInterval())) {
      base::Deadline deadline(executor);
      deadline.arm(kAnswerDeadline, [&player] { closeQuietly(player); });
      (void)co_await protocol::ServeStatus(player, *cached);
      co_return;
    }
  }

  auto dialled = co_await dialAny(server->Addresses, cfg->ConnectTimeout());  // 13
  if (!dialled) {
    counters.failures.fetch_add(1, std::memory_order_relaxed);
    log_.warn("backend unreachable", {{"server", server->Name}, {"err", dialled.error()}});
    co_await reject(player, handshake, offlineMessage(*server));
    co_return;
  }
  tcp::socket backend = std::move(*dialled);  // 14: closed before the slot is released

  if (server->SendProxyProtocol) {  // 15
    boost::system::error_code ec;
    const auto source = player.remote_endpoint(ec);
    const auto destination = ec ? tcp::endpoint{} : player.local_endpoint(ec);
    const auto header = ec ? proxyV2Header(std::nullopt, std::nullopt) : proxyV2Header(source, destination);
    auto [writeError, n] = co_await asio::async_write(backend, asio::buffer(header), use_tuple);
    if (writeError) co_return;
  }
  {  // 16
    auto [writeError, n] = co_await asio::async_write(backend, asio::buffer(read.raw), use_tuple);
    if (writeError) co_return;
  }

  ActiveRelay active(stats_.active, counters.active);  // 17
  if (!handshake.IsStatus()) {  // 18
    log_.info("connected", {{"remote", ip}, {"host", handshake.Host}, {"server", server->Name}});
  }
  co_await pipe(player, backend, counters);  // 19
  // 20. Clean-up by the guards: active counts, backend, per-address slot, player.
}

asio::awaitable<void> Proxy::reject(tcp::socket& player, const protocol::Handshake& handshake,
                                    std::string_view message) {
  base::Deadline deadline(co_await asio::this_coro::executor);
  deadline.arm(kAnswerDeadline, [&player] { closeQuietly(player); });
  if (handshake.IsStatus()) {
    const auto status = protocol::StatusJSON(handshake.ProtocolVersion, "Corvane", message, 0, 0);
    (void)co_await protocol::ServeStatus(player, status);
  } else {
    const auto packet = protocol::LoginDisconnect(message);
    (void)co_await asio::async_write(player, asio::buffer(packet), use_tuple);
  }
}

asio::awaitable<Result<tcp::socket>> dialAny(const std::vector<std::string>& addresses,
                                             std::chrono::steady_clock::duration timeout) {
  std::string joined;
  for (const auto& address : addresses) {
    auto dialled = co_await base::Dial(address, timeout);
    if (dialled) co_return std::move(*dialled);
    if (!joined.empty()) joined += '\n';
    joined += dialled.error().text();
  }
  co_return Error(joined);
}

}  // namespace corvane::proxy
