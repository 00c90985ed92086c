#include "proxy/proxy.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/deadline.hpp"
#include "base/dial.hpp"
#include "base/log.hpp"
#include "base/net.hpp"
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

// Small game packets go out at once on both sides.
void noDelay(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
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

asio::awaitable<void> Proxy::handle(tcp::socket player, tcp::endpoint remote) {
  // 1. The player socket belongs to this frame, or to the relay once it starts, and is
  //    closed when handling ends; the guards below are declared in the reverse order of
  //    the clean-up.
  auto executor = co_await asio::this_coro::executor;
  // 2. One configuration record for the whole connection.
  const config::ConfigPtr cfg = cfg_.Current();
  stats_.total.fetch_add(1, std::memory_order_relaxed);  // 3

  // Every read and write on the player is asynchronous; saying so once, here, spares the
  // relay another system call later.
  boost::system::error_code ec;
  player.non_blocking(true, ec);
#if !defined(__linux__)
  noDelay(player);  // Linux hands it down from the listener
#endif
  std::string peer = base::IpText(remote.address());  // 4
  if (!acquireIP(peer, cfg->MaxConnsPerIP)) {  // 5
    stats_.rejected.fetch_add(1, std::memory_order_relaxed);
    co_return;
  }
  IpSlot slot(*this, std::move(peer));
  const std::string& ip = slot.ip();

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
  noDelay(backend);

  if (server->SendProxyProtocol) {  // 15
    const auto destination = player.local_endpoint(ec);
    const auto header = ec ? proxyV2Header(std::nullopt, std::nullopt) : proxyV2Header(remote, destination);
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
  // 19. The relay takes over both sockets and the guards, and does the clean-up of step
  //     20 when it ends: both sockets closed, then the active counts, then the slot.
  //     This handler's frame, the handshake bytes among it, is freed at once, so an idle
  //     relay costs only what the relay itself holds.
  pipe(std::move(player), std::move(backend), counters, std::move(slot), std::move(active));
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
