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
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "base/result.hpp"
#include "config/config.hpp"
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

  boost::asio::awaitable<void> handle(boost::asio::ip::tcp::socket player);
  boost::asio::awaitable<void> reject(boost::asio::ip::tcp::socket& player, const protocol::Handshake& handshake,
                                      std::string_view message);
  boost::asio::awaitable<void> pipe(boost::asio::ip::tcp::socket& player, boost::asio::ip::tcp::socket& backend,
                                    serverStats& counters);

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
};

// Connects to the first of `addresses` that accepts, trying them in order, each within
// `timeout`. When all fail the error joins every attempt's text with line feeds.
boost::asio::awaitable<Result<boost::asio::ip::tcp::socket>> dialAny(const std::vector<std::string>& addresses,
                                                                     std::chrono::steady_clock::duration timeout);

// The message for a server none of whose backends could be reached.
std::string offlineMessage(const config::Server& server);

}  // namespace corvane::proxy
