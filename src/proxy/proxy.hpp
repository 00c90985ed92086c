// The relay service: accepts players, reads each handshake, routes it by the typed host
// name, answers refusals and cached server-list pings itself, and otherwise relays the
// connection to a backend of the matched server.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/log_throttle.hpp"
#include "base/result.hpp"
#include "config/config.hpp"
#include "proxy/address_limits.hpp"
#include "proxy/copy.hpp"
#include "proxy/stats.hpp"
#include "router/router.hpp"

namespace corvane::base {
class IoPool;
class Logger;
class ShutdownSignal;
}  // namespace corvane::base

namespace corvane::health {
class Tracker;
}

namespace corvane::protocol {
struct Handshake;
}

namespace corvane::proxy {

class Proxy {
 public:
  // Builds the router from the configuration in force and follows every later change.
  // The three references must outlive the proxy.
  Proxy(config::Manager& cfg, health::Tracker& health, base::Logger& log);
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // The accept loop. Each accepted connection is handled on the next executor of
  // `workers`. Gives success once the shutdown signal has closed the listener, or the
  // error of an accept that failed for good. Connections still open are not waited for.
  boost::asio::awaitable<Status> Serve(base::ShutdownSignal& shutdown, boost::asio::ip::tcp::acceptor& listener,
                                       base::IoPool& workers);

  Stats& stats() noexcept { return stats_; }

  // How relayed bytes are copied; zero-copy by default where the platform has it.
  void setCopyMode(CopyMode mode) noexcept { copyMode_ = mode; }

 private:
  friend class ProxyTestPeer;

  // A connection's per-address slot, released when the guard goes; movable, so that a
  // relay can take it over from the handler. A default one holds nothing.
  class IpSlot {
   public:
    IpSlot() = default;
    IpSlot(Proxy& proxy, std::string ip) : proxy_(&proxy), ip_(std::move(ip)) {}
    IpSlot(IpSlot&& other) noexcept : proxy_(std::exchange(other.proxy_, nullptr)), ip_(std::move(other.ip_)) {}
    IpSlot& operator=(IpSlot&&) = delete;
    ~IpSlot() {
      if (proxy_ != nullptr) proxy_->releaseIP(ip_);
    }
    const std::string& ip() const { return ip_; }

   private:
    Proxy* proxy_ = nullptr;
    std::string ip_;
  };

  // Counts a relay as active, overall and for its server, for as long as it lives;
  // movable like IpSlot. A default one counts nothing.
  class ActiveRelay {
   public:
    ActiveRelay() = default;
    ActiveRelay(std::atomic<std::int64_t>& all, std::atomic<std::int64_t>& server) : all_(&all), server_(&server) {
      all_->fetch_add(1, std::memory_order_relaxed);
      server_->fetch_add(1, std::memory_order_relaxed);
    }
    ActiveRelay(ActiveRelay&& other) noexcept
        : all_(std::exchange(other.all_, nullptr)), server_(std::exchange(other.server_, nullptr)) {}
    ActiveRelay& operator=(ActiveRelay&&) = delete;
    ~ActiveRelay() {
      if (all_ == nullptr) return;
      all_->fetch_sub(1, std::memory_order_relaxed);
      server_->fetch_sub(1, std::memory_order_relaxed);
    }

   private:
    std::atomic<std::int64_t>* all_ = nullptr;
    std::atomic<std::int64_t>* server_ = nullptr;
  };

  // Accepts on `acceptor` until the shutdown signal closes it or an error that is not
  // transient; each connection is handled on workers->next(), or on the acceptor's own
  // executor when workers is null.
  boost::asio::awaitable<Status> acceptLoop(base::ShutdownSignal& shutdown, boost::asio::ip::tcp::acceptor& acceptor,
                                            base::IoPool* workers);
  boost::asio::awaitable<void> handle(boost::asio::ip::tcp::socket player, boost::asio::ip::tcp::endpoint remote);
  boost::asio::awaitable<void> reject(boost::asio::ip::tcp::socket& player, const protocol::Handshake& handshake,
                                      std::string_view message);
  // Starts the relay of player and backend, which owns both sockets, the slot and the
  // active counts from here on and releases them when it ends; adds each direction's
  // bytes to the server's counters as it ends, without the handshake frame when it is
  // still unread in the player's socket (unreadHandshake bytes). Returns at once.
  void pipe(boost::asio::ip::tcp::socket player, boost::asio::ip::tcp::socket backend, serverStats& counters,
            IpSlot slot, ActiveRelay active, std::size_t unreadHandshake = 0);

  // WARN "backend unreachable", at most once a second per server and error text, the
  // next line after a pause carrying suppressed=N.
  void logUnreachable(const std::string& server, const Error& error);

  bool acquireIP(const std::string& ip, std::int64_t limit);
  void releaseIP(const std::string& ip);

  std::shared_ptr<const router::Router> router() const { return rt_.load(std::memory_order_acquire); }

  config::Manager& cfg_;
  health::Tracker& health_;
  base::Logger& log_;
  std::atomic<std::shared_ptr<const router::Router>> rt_;
  Stats stats_;
  std::mutex ipMu_;  // guards ipConns_
  std::unordered_map<std::string, std::int64_t> ipConns_;
  CopyMode copyMode_ = CopyMode::ZeroCopy;
  base::LogThrottle unreachableLog_;
  ConnRate connRate_;
};

// Connects to the first of `addresses` that accepts, trying them in order, each within
// `timeout`. When all fail the error joins every attempt's text with line feeds. The
// socket comes with TCP_NODELAY set.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> dialAny(const std::vector<std::string>& addresses,
                                                                     std::chrono::steady_clock::duration timeout);

// The message for a server none of whose backends could be reached.
std::string offlineMessage(const config::Server& server);

}  // namespace corvane::proxy
