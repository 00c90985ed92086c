// The players' connections, from the accept to the hand-over to the relay: the accept
// loop, and one coroutine per connection made of named phases (handle, in
// connections.cpp). Proxy (proxy.hpp) is what the rest of the program sees of it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "config/manager.hpp"
#include "core/result.hpp"
#include "health/version_status.hpp"
#include "logging/log_throttle.hpp"
#include "net/accept.hpp"
#include "net/accept_policy.hpp"
#include "net/conn.hpp"
#include "net/ip_range.hpp"
#include "protocol/proxy_header.hpp"
#include "proxy/access_log.hpp"
#include "proxy/access_policy.hpp"
#include "proxy/address_limits.hpp"
#include "proxy/copy_mode.hpp"
#include "proxy/dial.hpp"
#include "proxy/greeting.hpp"
#include "proxy/in_force.hpp"
#include "proxy/stats.hpp"
#include "proxy/unknown_hosts.hpp"
#include "router/router.hpp"

namespace corvane::logging {
class Logger;
}
namespace corvane::net {
class IoPool;
class ShutdownSignal;
}  // namespace corvane::net
namespace corvane::health {
class Tracker;
}
namespace corvane::wake {
class Sleepers;
}

namespace corvane::proxy {

class Connections {
 public:
  // Builds the router from the configuration in force and follows every later change.
  // Every reference must outlive this, and so must sleepers, which may be null (no
  // server sleeps).
  Connections(config::Manager& cfg, health::Tracker& health, logging::Logger& log, Stats& stats,
              UnknownHosts& unknownHosts, wake::Sleepers* sleepers);
  Connections(const Connections&) = delete;
  Connections& operator=(const Connections&) = delete;

  // Accepts on `acceptor` until the shutdown signal closes it or an error that is not
  // transient; each connection is handled on the next of the workers.
  boost::asio::awaitable<Status> acceptLoop(net::ShutdownSignal& shutdown, boost::asio::ip::tcp::acceptor& acceptor,
                                            net::IoPool& workers);

  void setCopyMode(CopyMode mode) noexcept { copyMode_ = mode; }

 private:
  // A connection's place in its address group's count (ConnCount::Slot).
  using IpSlot = ConnCount::Slot;

  // What the handler holds of one player connection through its phases.
  struct PlayerConnection {
    net::Conn socket;
    boost::asio::ip::tcp::endpoint remote;  // the player's address and port
    config::ConfigPtr cfg;                  // the record in force at the accept, for every setting
    std::string ip;                         // the player's IP text, for limits and log lines
    std::chrono::steady_clock::time_point handshakeDue;
    // The address the player dialled, when a trusted balancer's header named it; else
    // the socket's own local address is.
    std::optional<boost::asio::ip::tcp::endpoint> destination;
    // The connection came through a trusted balancer that did not name a player (its
    // own health check): no per-address limit applies.
    bool balancerOwn = false;
    // Counted from the accept until the handler or the relay it becomes ends, so that a
    // graceful stop waits for it.
    OpenConnection open;
    std::chrono::steady_clock::time_point accepted{};
    std::chrono::system_clock::time_point acceptedWall{};
    // The player's name from Login Start, once it has been looked at and was valid.
    std::optional<std::string> name;
    // The access check waited for Login Start already: what it found stands.
    bool nameSought = false;
  };

  // The server a handshake was routed to, with its counters and the connection's place
  // on it; a null server when the connection was refused and has ended.
  struct RoutedServer {
    std::shared_ptr<const config::Server> server;
    serverStats* counters = nullptr;
    // The server's backends, parsed with the record (the server keeps them alive).
    std::span<const BackendAddress> backends{};
    // Taken by the full check for a login; for a server-list ping only once it is not
    // answered from the cache (reservePlace).
    ServerPlace place{};
  };

  // What an accept loop does after a failed accept (net::ClassifyAcceptError), with the
  // "accept failed, retrying" warning for a Retry, at most once a second for the whole
  // process.
  net::AcceptAction actOnAcceptError(const boost::system::error_code& ec);
  // Runs the handler of an accepted player on the socket's own executor. The accept
  // loop has counted the connection in Stats::open already; the handler takes that
  // count over.
  void spawnHandler(net::Conn player, const boost::asio::ip::tcp::endpoint& remote);
  // Shares a burst of accepted connections out among the workers, one post per worker,
  // on whose thread each becomes a connection and is handled (Linux).
  void handOff(std::span<const net::Accepted> burst, net::IoPool& workers);

  // One player connection, from accept to the hand-over to the relay; the phases below
  // in the order it runs them.
  boost::asio::awaitable<void> handle(net::Conn player, boost::asio::ip::tcp::endpoint remote);
  // Counts the connection, takes over its open count and takes the configuration
  // record it is handled by.
  PlayerConnection beginConnection(net::Conn player, const boost::asio::ip::tcp::endpoint& remote);
  // Whether the peer is a trusted balancer, whose connections begin with a PROXY header.
  bool fromTrustedBalancer(const PlayerConnection& conn) const;
  // The header a trusted balancer sent, read within the handshake's time limit: from
  // here on the connection is the player's it names. False, logged at DEBUG, when the
  // header is missing or bad.
  bool takeProxyHeader(PlayerConnection& conn, Result<protocol::ProxiedAddresses> header);
  // The per-address limits (the rate of new connections, then the connections at once):
  // the player's slot, or nullopt (counted as rejected) when the address has its share.
  std::optional<IpSlot> admit(PlayerConnection& conn);
  // The handshake within the time limit; nullopt, logged at DEBUG, when it cannot be read.
  boost::asio::awaitable<std::optional<Greeting>> readGreeting(PlayerConnection& conn);
  // The server for the typed address, counted for it, with a place on it for a login;
  // an unknown address or a full server is refused here and gives a null server.
  boost::asio::awaitable<RoutedServer> route(PlayerConnection& conn, Greeting& greeting);
  // The access rules of the record in force for a connection routed to server: for a
  // login, after its name when a name can decide (waited for within the handshake's
  // time limit); for a ping, the address rules and the maintenance. A refusal is
  // answered here, and the server is null afterwards.
  boost::asio::awaitable<void> checkAccess(PlayerConnection& conn, Greeting& greeting, RoutedServer& routed);
  // The name in the player's Login Start, taken into conn when valid; a bad frame is
  // logged at DEBUG and the connection goes on without a name.
  void takeName(PlayerConnection& conn, std::optional<Result<std::string>> looked);
  // Answers a server-list ping of a server under maintenance: the health record's
  // status with message as its description when the record is fresh, else as the other
  // refusals answer.
  boost::asio::awaitable<void> answerMaintenance(PlayerConnection& conn, Greeting& greeting,
                                                 const config::Server& server, std::string_view message);
  // Answers a server-list ping of a server that is being started: the last status it
  // gave, with its starting message as the description (with none, as the other
  // refusals answer); true when it did.
  boost::asio::awaitable<bool> answerStarting(PlayerConnection& conn, Greeting& greeting, const config::Server& server);
  // Answers a server-list ping with the status of frame (a status response) with message
  // as its description; without a frame, or one that holds no status object, as the
  // other refusals answer.
  boost::asio::awaitable<void> answerWithDescription(PlayerConnection& conn, Greeting& greeting,
                                                     const std::shared_ptr<const protocol::Bytes>& frame,
                                                     std::string_view message);
  // Answers a server-list ping from the health record when it is fresh; true when it did.
  boost::asio::awaitable<bool> answerFromCache(PlayerConnection& conn, Greeting& greeting,
                                               const config::Server& server);
  // The place of a server-list ping that goes to the backend; false when the server
  // filled up since the full check (the player is refused as at the check).
  boost::asio::awaitable<bool> reservePlace(PlayerConnection& conn, Greeting& greeting, RoutedServer& routed);
  // Dials the server's backends and sends the preamble (the PROXY header when the server
  // asks for one, and the handshake unless it is still unread in the player's socket).
  // nullopt when no backend answers (the player is refused, its place given back first)
  // or the preamble fails.
  boost::asio::awaitable<std::optional<net::Conn>> connectBackend(PlayerConnection& conn, Greeting& greeting,
                                                                  RoutedServer& routed);
  // What holding a login for a server's start came to: its backend, or an answer given
  // (the player refused with the starting message), or neither (the offline refusal
  // follows, as for any dial that failed).
  struct Woken {
    std::optional<net::Conn> backend;
    bool answered = false;
  };
  // A login to a server that sleeps, whose dial failed: the player is held while the
  // server starts, its dial tried again every second, for the start's time limit (at
  // most 25 seconds, since the game gives up at about 30).
  boost::asio::awaitable<Woken> awaitStart(PlayerConnection& conn, Greeting& greeting, RoutedServer& routed);
  // Counts the relay active in the connection's place, logs a joining player and
  // starts the relay.
  void handOver(PlayerConnection conn, net::Conn backend, const Greeting& greeting, RoutedServer routed, IpSlot slot);

  // Ends a connection answered by the proxy itself, lingering (net/lingering_close.hpp):
  // the answer's last bytes are not lost to a reset.
  void closeAnswered(PlayerConnection& conn);
  // Answers the player itself with message, after taking a frame still unread, and
  // closes the connection lingering.
  boost::asio::awaitable<void> refuse(PlayerConnection& conn, Greeting& greeting, std::string_view message);
  boost::asio::awaitable<void> reject(net::Conn& player, const protocol::Handshake& handshake,
                                      std::string_view message);
  // Starts the relay of player and backend, which owns both sockets, the slot and the
  // active counts from here on and releases them when it ends; adds each direction's
  // bytes to the server's counters as it ends, without the handshake frame when it is
  // still unread in the player's socket (unreadHandshake bytes), and writes the access
  // log's line when given one. Returns at once.
  void pipe(net::Conn player, net::Conn backend, serverStats& counters, IpSlot slot, ActiveRelay active,
            std::size_t unreadHandshake, std::optional<LoggedRelay::Line> line);

  // Counts a refused connection under its reason and, with the connection's access_log
  // set, writes its line; host and server once they are known.
  void refused(const PlayerConnection& conn, RefusalReason reason, const std::string* host = nullptr,
               const std::string* server = nullptr);

  // WARN "backend unreachable", at most once a second per server and error text, the
  // next line after a pause carrying suppressed=N.
  void logUnreachable(const std::string& server, const Error& error);

  config::Manager& cfg_;
  health::Tracker& health_;
  logging::Logger& log_;
  wake::Sleepers* sleepers_;
  // The record in force with its router, access rules and trusted ranges, built when
  // it was put in force.
  InForceCell inForce_;
  Stats& stats_;
  UnknownHosts& unknownHosts_;
  ConnCount connCount_;
  CopyMode copyMode_ = CopyMode::ZeroCopy;
  logging::LogThrottle unreachableLog_;
  RefusalLog refusalLog_;
  ConnRate connRate_;
  // The answers per protocol version of the servers with status_per_version.
  health::VersionStatus versions_;
};

}  // namespace corvane::proxy
