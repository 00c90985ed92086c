#include "proxy/proxy.hpp"

#include <array>
#include <span>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "base/deadline.hpp"
#include "base/log.hpp"
#include "base/net.hpp"
#include "health/tracker.hpp"
#include "protocol/protocol.hpp"
#include "protocol/stream.hpp"
#include "proxy/address_limits.hpp"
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

#if !defined(__linux__)
// Small game packets go out at once on both sides.
void noDelay(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
}
#endif

// A handshake frame looked at where it waits in the player's receive queue.
struct PeekedHandshake {
  enum Kind {
    Whole,    // the frame is complete and valid: handshake and frameSize are set
    Nothing,  // no byte has arrived yet
    Read,     // anything else (part of a frame, a fault, the end): read it for real
  };
  Kind kind = Read;
  protocol::Handshake handshake;
  std::size_t frameSize = 0;  // length prefix and body
};

// Looks at the player's first bytes without taking any (the socket is non-blocking), so
// that in the common case a relayed handshake stays in the socket and reaches the
// backend with the relay's first splice: no read into memory and no write out of it.
// Only a whole, valid frame counts; every other case goes to protocol::ReadHandshake,
// which takes exactly the frame and gives the errors it always gives.
PeekedHandshake peekHandshake(tcp::socket& player) {
  std::array<std::uint8_t, protocol::kLongestHandshakeFrame> bytes;
  boost::system::error_code ec;
  const std::size_t n = player.receive(asio::buffer(bytes), tcp::socket::message_peek, ec);
  PeekedHandshake peeked;
  if (ec == asio::error::would_block || ec == asio::error::try_again) {
    peeked.kind = PeekedHandshake::Nothing;
    return peeked;
  }
  if (ec) return peeked;
  if (auto framed = protocol::DecodeHandshakeFrame(std::span<const std::uint8_t>(bytes.data(), n))) {
    peeked.kind = PeekedHandshake::Whole;
    peeked.handshake = std::move(framed->handshake);
    peeked.frameSize = framed->frameSize;
  }
  return peeked;
}

// Takes the peeked frame out of the socket before the proxy answers the player itself:
// the answer's reads start after it, and closing with unread bytes would reset the
// connection under the answer. The bytes were seen, so they are all there.
void consumePeeked(tcp::socket& player, std::size_t frameSize) {
  std::array<std::uint8_t, protocol::kLongestHandshakeFrame> bytes;
  while (frameSize > 0) {
    boost::system::error_code ec;
    const std::size_t n = player.receive(asio::buffer(bytes.data(), frameSize), 0, ec);
    if (ec || n == 0) return;  // the answer's own reads and writes see the fault
    frameSize -= n;
  }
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
  // The peer's text for the log lines, and the group its address counts in for the
  // per-address limits.
  const std::string ip = base::IpText(remote.address());
  std::string group = PeerGroup(remote.address(), cfg->IPv6Prefix(), ip);
  // The rate of new connections first, then the connections held at once; a refusal
  // gets no answer.
  if ((cfg->ConnRatePerIP > 0 && !connRate_.Admit(group, cfg->ConnRatePerIP)) ||
      !acquireIP(group, cfg->MaxConnsPerIP)) {
    stats_.rejected.fetch_add(1, std::memory_order_relaxed);
    co_return;
  }
  IpSlot slot(*this, std::move(group));

  // 6. The handshake, within the handshake time limit. Usually the whole frame is
  //    there already and stays unread in the socket (unread > 0) until the relay or an
  //    answer takes it; only a wait for it needs the deadline.
  protocol::HandshakeResult read;
  std::size_t unread = 0;
  PeekedHandshake peeked = peekHandshake(player);
  if (peeked.kind == PeekedHandshake::Whole) {
    read.handshake = std::move(peeked.handshake);
    unread = peeked.frameSize;
  } else {
    base::Deadline deadline(executor);
    // Closing, not cancelling: a cancel only reaches a read that is waiting, so one
    // that had just completed would leave the next read without any limit.
    deadline.arm(cfg->HandshakeTimeout(), [&player] { closeQuietly(player); });
    while (peeked.kind == PeekedHandshake::Nothing) {
      auto [waitError] = co_await player.async_wait(tcp::socket::wait_read, use_tuple);
      if (waitError) break;  // the read below reports it
      peeked = peekHandshake(player);
    }
    if (peeked.kind == PeekedHandshake::Whole) {
      read.handshake = std::move(peeked.handshake);
      unread = peeked.frameSize;
    } else {
      read = co_await protocol::ReadHandshake(player);
    }
    deadline.cancel();  // 7
    if (deadline.expired()) read.status = Error("read: i/o timeout", asio::error::timed_out);
  }
  if (!read.status) {
    log_.debug("bad handshake", {{"remote", ip}, {"err", read.status.error()}});
    co_return;
  }
  const protocol::Handshake& handshake = read.handshake;
  // Every answer of the proxy's own starts after the frame.
  const auto answering = [&player, &unread] { consumePeeked(player, std::exchange(unread, 0)); };

  // 8. Route. The shared handle keeps the entry valid if the router is replaced.
  const auto server = router()->MatchShared(handshake.Host);
  if (!server) {  // 9
    stats_.unknown.fetch_add(1, std::memory_order_relaxed);
    log_.debug("unknown host", {{"remote", ip}, {"host", handshake.Host}});
    answering();
    co_await reject(player, handshake, cfg->UnknownMOTD);
    co_return;
  }

  serverStats& counters = stats_.server(server->Name);  // 10
  counters.total.fetch_add(1, std::memory_order_relaxed);

  if (server->MaxConnections > 0 &&
      counters.active.load(std::memory_order_relaxed) >= server->MaxConnections) {  // 11
    stats_.rejected.fetch_add(1, std::memory_order_relaxed);
    answering();
    co_await reject(player, handshake, kServerFull);
    co_return;
  }

  if (handshake.IsStatus()) {  // 12
    if (auto cached = health_.Cached(server->Name, 3 * cfg->ProbeInterval())) {
      answering();
      base::Deadline deadline(executor);
      deadline.arm(kAnswerDeadline, [&player] { closeQuietly(player); });
      (void)co_await protocol::ServeStatus(player, *cached);
      co_return;
    }
  }

  auto dialled = co_await dialAny(server->Addresses, cfg->ConnectTimeout());  // 13
  if (!dialled) {
    counters.failures.fetch_add(1, std::memory_order_relaxed);
    logUnreachable(server->Name, dialled.error());
    answering();
    co_await reject(player, handshake, offlineMessage(*server));
    co_return;
  }
  tcp::socket backend = std::move(*dialled);  // 14: closed before the slot is released

  if (server->SendProxyProtocol) {  // 15
    const auto destination = player.local_endpoint(ec);
    const auto header = ec ? proxyV2Header(std::nullopt, std::nullopt) : proxyV2Header(remote, destination);
    auto [writeError, n] = co_await asio::async_write(backend, asio::buffer(header), use_tuple);
    if (writeError) co_return;
  }
  if (unread == 0) {  // 16; a frame still unread goes with the relay's first splice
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
  pipe(std::move(player), std::move(backend), counters, std::move(slot), std::move(active), unread);
}

void Proxy::logUnreachable(const std::string& server, const Error& error) {
  // Players can make this line as often as they can connect; what a reader needs is one
  // line per server and error, and how often it happened.
  const std::string& text = error.text();
  std::string key;
  key.reserve(server.size() + 1 + text.size());
  key.append(server).append(1, '\n').append(text);
  const auto admitted = unreachableLog_.Admit(key);
  if (!admitted) return;
  if (*admitted > 0) {
    log_.warn("backend unreachable", {{"server", server}, {"err", text}, {"suppressed", *admitted}});
  } else {
    log_.warn("backend unreachable", {{"server", server}, {"err", text}});
  }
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

}  // namespace corvane::proxy
