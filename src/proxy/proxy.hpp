// The relay service: accepts players, reads each handshake, routes it by the typed host
// name, answers refusals and cached server-list pings itself, and otherwise relays the
// connection to a backend of the matched server. This is what the rest of the program
// sees of it: the way in, and the counters it keeps (the work is in connections.hpp).
#pragma once

#include <atomic>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/result.hpp"
#include "proxy/copy_mode.hpp"
#include "proxy/players.hpp"
#include "proxy/stats.hpp"
#include "proxy/unknown_hosts.hpp"

namespace corvane::config {
class Manager;
}
namespace corvane::health {
class Tracker;
}
namespace corvane::logging {
class Logger;
}
namespace corvane::wake {
class Sleepers;
}
namespace corvane::net {
class IoPool;
class ShutdownSignal;
}  // namespace corvane::net

namespace corvane::proxy {

class Connections;

class Proxy {
 public:
  // Builds the router from the configuration in force and follows every later change.
  // The three references must outlive the proxy, and so must sleepers, the servers that
  // sleep, when given: without, a login whose dial fails is refused as offline.
  Proxy(config::Manager& cfg, health::Tracker& health, logging::Logger& log, wake::Sleepers* sleepers = nullptr);
  ~Proxy();
  Proxy(const Proxy&) = delete;
  Proxy& operator=(const Proxy&) = delete;

  // The accept loop. Each accepted connection is handled on the next executor of
  // `workers`. Gives success once the shutdown signal has closed the listener, or the
  // error of an accept that failed for good. Connections still open are not waited for.
  boost::asio::awaitable<Status> Serve(net::ShutdownSignal& shutdown, boost::asio::ip::tcp::acceptor& listener,
                                       net::IoPool& workers);

  // The traffic counters, and the refused connections per reason (Stats::refusals).
  Stats& stats() noexcept { return stats_; }
  // The typed addresses that matched no server, only in memory.
  UnknownHosts& unknownHosts() noexcept { return unknownHosts_; }

  // For a graceful stop whose time is up: writes the access log's "disconnected" line,
  // ended_by=drain, of every relay still running that has one, each on its own worker
  // of `workers` (those that Serve was given), and returns once every line is queued.
  // The relays go on; their own ends write nothing more. Call once, from outside the
  // workers.
  void LogDrainedRelays(net::IoPool& workers);

  // The players whose logins are relayed now, gathered from each worker on its own
  // thread, in no particular order; those of a worker that does not answer within a
  // second are left out. Empty before Serve runs.
  boost::asio::awaitable<std::vector<PlayerListing>> Players();

  // How relayed bytes are copied; zero-copy by default where the platform has it.
  void setCopyMode(CopyMode mode) noexcept;

 private:
  Stats stats_;
  UnknownHosts unknownHosts_;
  std::atomic<net::IoPool*> workers_{nullptr};  // Serve's, once it runs
  std::unique_ptr<Connections> connections_;
};

}  // namespace corvane::proxy
