#include "proxy/connections.hpp"

#include <optional>
#include <span>
#include <utility>

#include <boost/asio/write.hpp>

#include "health/tracker.hpp"
#include "logging/log.hpp"
#include "net/address.hpp"
#include "net/lingering_close.hpp"
#include "net/socket.hpp"
#include "protocol/protocol.hpp"
#include "protocol/proxy_header.hpp"
#include "protocol/proxy_header_read.hpp"
#include "protocol/stream.hpp"
#include "proxy/address_limits.hpp"
#include "proxy/dial.hpp"
#include "proxy/greeting.hpp"
#include "proxy/relay.hpp"
#include "wake/sleepers.hpp"

namespace corvane::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto kAnswerDeadline = 10s;  // refusals and cached status answers
constexpr std::string_view kServerFull = "\u00a7cServer is full";
// The longest a login is held while its server starts: the game gives up at about 30
// seconds, and an answer before that is worth more than one it never shows.
constexpr auto kLongestHold = 25s;
// How often a held login dials the server again.
constexpr auto kHeldDialInterval = 1s;

// Writes bytes ahead of the relay to a backend just reached; false when the backend went
// away. A fresh connection takes a preamble whole; one that does not is waited for until
// `due`.
asio::awaitable<bool> writePreamble(net::Conn& backend, std::span<const std::uint8_t> bytes,
                                    std::chrono::steady_clock::time_point due) {
  while (!bytes.empty()) {
    const net::IoResult sent = backend.send(asio::buffer(bytes.data(), bytes.size()));
    if (sent.moved()) {
      bytes = bytes.subspan(sent.bytes);
      continue;
    }
    if (!sent.wouldBlock() || !co_await backend.wait(net::Want::Write, due)) co_return false;
  }
  co_return true;
}

}  // namespace

Connections::Connections(config::Manager& cfg, health::Tracker& health, logging::Logger& log, Stats& stats,
                         UnknownHosts& unknownHosts, wake::Sleepers* sleepers)
    : cfg_(cfg),
      health_(health),
      log_(log),
      sleepers_(sleepers),
      inForce_(std::make_shared<const InForce>(cfg_.Current())),
      stats_(stats),
      unknownHosts_(unknownHosts),
      refusalLog_(log) {
  cfg_.OnChange([this](const config::ConfigPtr& next) {
    inForce_.Publish(std::make_shared<const InForce>(next));
    std::vector<std::string> names;
    for (const config::Server& server : next->Servers) {
      if (server.StatusPerVersion) names.push_back(server.Name);
    }
    versions_.KeepOnly(names);
  });
}

// A player connection from accept to the hand-over to the relay, as a sequence of
// phases. A phase that ends the connection (a refusal, an answer of the proxy's own, a
// fault) has done all it had to, and the handler returns; the guards close what is open.
asio::awaitable<void> Connections::handle(net::Conn player, tcp::endpoint remote) {
  PlayerConnection conn = beginConnection(std::move(player), remote);
  if (fromTrustedBalancer(conn)) {
    std::optional<Result<protocol::ProxiedAddresses>> header = protocol::TakeWholeProxyHeader(conn.socket);
    if (!header) header.emplace(co_await protocol::ReadProxyHeader(conn.socket, conn.handshakeDue));
    if (!takeProxyHeader(conn, std::move(*header))) co_return;
  }
  std::optional<IpSlot> slot = admit(conn);
  if (!slot) co_return;

  std::optional<Greeting> greeting = co_await readGreeting(conn);
  if (!greeting) co_return;

  RoutedServer routed = co_await route(conn, *greeting);
  if (!routed.server) co_return;
  if (co_await answerStarting(conn, *greeting, *routed.server)) co_return;
  if (co_await answerFromCache(conn, *greeting, *routed.server)) co_return closeAnswered(conn);
  if (!routed.place.holds() && !co_await reservePlace(conn, *greeting, routed)) co_return;

  std::optional<net::Conn> backend = co_await connectBackend(conn, *greeting, routed);
  if (!backend) co_return;
  handOver(std::move(conn), std::move(*backend), *greeting, std::move(routed), std::move(*slot));
}

Connections::PlayerConnection Connections::beginConnection(net::Conn player, const tcp::endpoint& remote) {
  stats_.total.fetch_add(1, std::memory_order_relaxed);
  // One configuration record for the whole connection; the handshake's time limit
  // counts from here. The connection holds it through this thread's handle to the
  // bundle in force, whose reference count no other worker writes.
  const std::shared_ptr<const InForce> inForce = inForce_.Current();
  PlayerConnection conn{std::move(player),
                        remote,
                        config::ConfigPtr(inForce, inForce->cfg().get()),
                        {},
                        {},
                        std::nullopt,
                        false,
                        OpenConnection::Adopt(stats_.open),
                        {},
                        {},
                        std::nullopt};
  conn.accepted = std::chrono::steady_clock::now();
  conn.acceptedWall = std::chrono::system_clock::now();
  conn.handshakeDue = conn.accepted + conn.cfg->HandshakeTimeout();
  if constexpr (!net::kAcceptedSocketsInheritNoDelay) net::SetNoDelay(conn.socket.descriptor());
  conn.ip = net::IpText(remote.address());
  return conn;
}

bool Connections::fromTrustedBalancer(const PlayerConnection& conn) const {
  const std::vector<net::IpRange>* trusted = inForce_.Current()->trusted();
  return trusted != nullptr && net::AnyContains(*trusted, conn.remote.address());
}

bool Connections::takeProxyHeader(PlayerConnection& conn, Result<protocol::ProxiedAddresses> header) {
  if (!header) {
    log_.debug("bad proxy header", {{"remote", conn.ip}, {"err", header.error()}});
    return false;
  }
  if (!header->source) {
    conn.balancerOwn = true;
    return true;
  }
  conn.remote = *header->source;
  conn.destination = header->destination;
  conn.ip = net::IpText(conn.remote.address());
  return true;
}

std::optional<Connections::IpSlot> Connections::admit(PlayerConnection& conn) {
  if (conn.balancerOwn) return std::optional<IpSlot>(std::in_place);
  // The group the address counts in for the per-address limits: the address, or its
  // IPv6 prefix.
  std::string group = PeerGroup(conn.remote.address(), conn.cfg->IPv6Prefix(), conn.ip);
  // The rate of new connections first, then the connections held at once. A refusal
  // is closed without a word: an answer would only feed a flood.
  const std::int64_t rate = conn.cfg->ConnRatePerIP;
  if (rate > 0 && !connRate_.Admit(group, rate)) {
    stats_.rejected.fetch_add(1, std::memory_order_relaxed);
    refused(conn, RefusalReason::RateLimit);
    return std::nullopt;
  }
  std::optional<IpSlot> slot = connCount_.Acquire(group, conn.cfg->MaxConnsPerIP);
  if (!slot) {
    stats_.rejected.fetch_add(1, std::memory_order_relaxed);
    refused(conn, RefusalReason::PerIPLimit);
  }
  return slot;
}

asio::awaitable<std::optional<Greeting>> Connections::readGreeting(PlayerConnection& conn) {
  GreetingFault fault = GreetingFault::Malformed;
  Result<Greeting> read = co_await ReadGreeting(conn.socket, conn.handshakeDue, &fault);
  if (!read) {
    log_.debug("bad handshake", {{"remote", conn.ip}, {"err", read.error()}});
    // A player that leaves before its first byte asked for nothing, and was refused
    // nothing.
    if (fault != GreetingFault::Left) {
      refused(conn, fault == GreetingFault::TimedOut ? RefusalReason::Timeout : RefusalReason::BadHandshake);
    }
    co_return std::nullopt;
  }
  co_return std::move(*read);
}

asio::awaitable<Connections::RoutedServer> Connections::route(PlayerConnection& conn, Greeting& greeting) {
  const protocol::Handshake& handshake = greeting.handshake;
  // The handle to the bundle keeps the entry valid if the router is replaced meanwhile.
  const std::shared_ptr<const InForce> inForce = inForce_.Current();
  const config::Server* matched = inForce->router().Match(handshake.Host);
  RoutedServer routed{matched ? std::shared_ptr<const config::Server>(inForce, matched) : nullptr, nullptr};
  if (!routed.server) {
    stats_.unknown.fetch_add(1, std::memory_order_relaxed);
    unknownHosts_.Record(handshake.Host);
    log_.debug("unknown host", {{"remote", conn.ip}, {"host", handshake.Host}});
    // A denied address meets its refusal whatever it typed.
    if (const AccessDecision denied = inForce->policy().unknownHost(conn.remote.address()); !denied.passes()) {
      stats_.rejected.fetch_add(1, std::memory_order_relaxed);
      refused(conn, RefusalReason::Denied, &handshake.Host);
      co_await refuse(conn, greeting, denied.message);
      co_return routed;
    }
    refused(conn, RefusalReason::UnknownHost, &handshake.Host);
    co_await refuse(conn, greeting, conn.cfg->UnknownMOTD);
    co_return routed;
  }
  routed.counters = &inForce->counters(*matched, stats_);
  routed.backends = inForce->backends(*matched);
  routed.counters->total.fetch_add(1, std::memory_order_relaxed);
  co_await checkAccess(conn, greeting, routed);
  if (!routed.server) co_return routed;
  // The check counts relays and the places reserved by connections still being dialled,
  // and a login takes its place with it in one step: logins dialled at the same time
  // cannot pass the limit together. A server-list ping only looks, since one answered
  // from the cache takes no place.
  const std::int64_t limit = routed.server->MaxConnections;
  bool full = false;
  if (greeting.handshake.IsStatus()) {
    full = ServerPlace::Full(*routed.counters, limit);
  } else {
    routed.place = ServerPlace::Claim(*routed.counters, limit);
    full = !routed.place.holds();
  }
  if (full) {
    stats_.rejected.fetch_add(1, std::memory_order_relaxed);
    refused(conn, RefusalReason::Full, &handshake.Host, &routed.server->Name);
    co_await refuse(conn, greeting, kServerFull);
    routed.server = nullptr;
  }
  co_return routed;
}

asio::awaitable<void> Connections::checkAccess(PlayerConnection& conn, Greeting& greeting, RoutedServer& routed) {
  const config::Server& server = *routed.server;
  // The bundle holds the record the rules were built from, and the messages with it.
  const std::shared_ptr<const InForce> inForce = inForce_.Current();
  const AccessPolicy& rules = inForce->policy();
  AccessDecision decided;
  if (greeting.handshake.IsStatus()) {
    decided = rules.ping(server, conn.remote.address());
  } else {
    // The client sends its Login Start at once, before any answer; waiting for it costs
    // a login only when a name can change the outcome.
    if (greeting.handshake.IsLogin() && rules.decidesByName(server)) {
      takeName(conn, co_await AwaitLoginName(conn.socket, greeting, conn.handshakeDue));
      conn.nameSought = true;
    }
    decided = rules.login(server, conn.name, conn.remote.address());
  }
  if (decided.passes()) co_return;
  const RefusalReason reason =
      decided.verdict == AccessDecision::Maintenance ? RefusalReason::Maintenance : RefusalReason::Denied;
  stats_.rejected.fetch_add(1, std::memory_order_relaxed);
  refused(conn, reason, &greeting.handshake.Host, &server.Name);
  if (greeting.handshake.IsStatus() && reason == RefusalReason::Maintenance) {
    co_await answerMaintenance(conn, greeting, server, decided.message);
  } else {
    co_await refuse(conn, greeting, decided.message);
  }
  routed.server = nullptr;
}

void Connections::takeName(PlayerConnection& conn, std::optional<Result<std::string>> looked) {
  if (!looked) return;
  if (!*looked) {
    log_.debug("bad login start", {{"remote", conn.ip}, {"err", looked->error()}});
    return;
  }
  conn.name = std::move(**looked);
}

asio::awaitable<void> Connections::answerMaintenance(PlayerConnection& conn, Greeting& greeting,
                                                     const config::Server& server, std::string_view message) {
  co_await answerWithDescription(conn, greeting, health_.Cached(server.Name, 3 * conn.cfg->ProbeInterval()), message);
}

asio::awaitable<void> Connections::answerWithDescription(PlayerConnection& conn, Greeting& greeting,
                                                         const std::shared_ptr<const protocol::Bytes>& frame,
                                                         std::string_view message) {
  std::optional<std::string> status;
  if (frame) status = protocol::StatusWithDescription(*frame, message);
  if (!status) co_return co_await refuse(conn, greeting, message);
  TakeUnreadGreeting(conn.socket, greeting);
  net::TimedConn player(conn.socket, std::chrono::steady_clock::now() + kAnswerDeadline);
  (void)co_await protocol::ServeStatus(player, *status);
  net::CloseLingering(std::move(conn.socket), {});
}

asio::awaitable<bool> Connections::reservePlace(PlayerConnection& conn, Greeting& greeting, RoutedServer& routed) {
  // A ping relayed to the backend is a connection like a login, and counts against the
  // limit like one.
  routed.place = ServerPlace::Claim(*routed.counters, routed.server->MaxConnections);
  if (routed.place.holds()) co_return true;
  stats_.rejected.fetch_add(1, std::memory_order_relaxed);
  refused(conn, RefusalReason::Full, &greeting.handshake.Host, &routed.server->Name);
  co_await refuse(conn, greeting, kServerFull);
  co_return false;
}

asio::awaitable<bool> Connections::answerStarting(PlayerConnection& conn, Greeting& greeting,
                                                  const config::Server& server) {
  if (!greeting.handshake.IsStatus() || sleepers_ == nullptr || !sleepers_->TakesPart(server)) co_return false;
  if (sleepers_->State(server.Name) != wake::ServerState::Starting) co_return false;
  // A ping never starts a server, and one that is starting answers no ping: what it
  // said last, as up, stands with the message.
  co_await answerWithDescription(conn, greeting, health_.LastStatus(server.Name), server.startingMessage());
  co_return true;
}

asio::awaitable<bool> Connections::answerFromCache(PlayerConnection& conn, Greeting& greeting,
                                                   const config::Server& server) {
  if (!greeting.handshake.IsStatus()) co_return false;
  // The health record's own status response, shared: the connection holds a reference to
  // it while it writes, however long the player takes to read.
  std::shared_ptr<const protocol::Bytes> cached = health_.Cached(server.Name, 3 * conn.cfg->ProbeInterval());
  // A backend that answers each version in its own is asked in the player's, when the
  // probe's record is of another; without such an answer the probe's stands.
  const std::int32_t version = greeting.handshake.ProtocolVersion;
  if (server.StatusPerVersion && version != protocol::kProbeProtocolVersion) {
    auto own = co_await versions_.Answer(server, version, conn.cfg->ProbeInterval(), conn.cfg->ConnectTimeout(),
                                         std::chrono::steady_clock::now() + kAnswerDeadline);
    if (own) cached = std::move(own);
  }
  // Without a fresh answer the ping goes to the backend like a login.
  if (!cached) co_return false;
  // The usual client sends the request and the ping behind the handshake in one go:
  // then they are answered in one send, without a timer.
  std::optional<StatusAnswer> answer = AnswerWaitingStatus(conn.socket, greeting, *cached);
  if (answer && answer->done()) co_return true;
  TakeUnreadGreeting(conn.socket, greeting);
  net::TimedConn player(conn.socket, std::chrono::steady_clock::now() + kAnswerDeadline);
  if (answer) {
    (void)co_await asio::async_write(player, answer->rest(), net::use_tuple);
  } else {
    (void)co_await protocol::ServeStatusResponse(player, *cached);
  }
  co_return true;
}

asio::awaitable<std::optional<net::Conn>> Connections::connectBackend(PlayerConnection& conn, Greeting& greeting,
                                                                      RoutedServer& routed) {
  const config::Server& server = *routed.server;
  auto dialled = co_await dialAny(routed.backends, conn.cfg->ConnectTimeout());
  if (!dialled && greeting.handshake.IsLogin() && sleepers_ != nullptr && sleepers_->TakesPart(server)) {
    Woken woken = co_await awaitStart(conn, greeting, routed);
    if (woken.answered) co_return std::nullopt;
    if (woken.backend) dialled = std::move(*woken.backend);
  }
  if (!dialled) {
    // The place is free again before the refusal, which a slow reader may hold for
    // the answer's whole deadline.
    routed.place.reset();
    routed.counters->failures.fetch_add(1, std::memory_order_relaxed);
    logUnreachable(server.Name, dialled.error());
    refused(conn, RefusalReason::Offline, &greeting.handshake.Host, &server.Name);
    co_await refuse(conn, greeting, offlineMessage(server));
    co_return std::nullopt;
  }
  net::Conn backend = std::move(*dialled);
  // The name for the log and the API: one look at what has come, never a wait.
  // What the handshake's look told is taken over, not copied.
  if (greeting.handshake.IsLogin() && !conn.nameSought) {
    std::optional<Result<std::string>> told = std::exchange(greeting.loginName, std::nullopt);
    takeName(conn, told ? std::move(told) : LookAtLoginName(conn.socket, greeting));
  }
  // A failed write ends the connection without a log line or a counter: the backend
  // went away as it was reached. The place goes back with the handler's end.
  const auto due = std::chrono::steady_clock::now() + conn.cfg->ConnectTimeout();
  if (server.SendProxyProtocol) {
    const Result<tcp::endpoint> destination =
        conn.destination ? Result<tcp::endpoint>(*conn.destination) : conn.socket.localEndpoint();
    const auto header = destination ? protocol::proxyV2Header(conn.remote, *destination)
                                    : protocol::proxyV2Header(std::nullopt, std::nullopt);
    if (!co_await writePreamble(backend, header, due)) co_return std::nullopt;
  }
  // A frame still unread in the player's socket goes with the relay's first splice.
  if (greeting.unread == 0 && !co_await writePreamble(backend, greeting.raw, due)) co_return std::nullopt;
  co_return std::move(backend);
}

asio::awaitable<Connections::Woken> Connections::awaitStart(PlayerConnection& conn, Greeting& greeting,
                                                            RoutedServer& routed) {
  const config::Server& server = *routed.server;
  // The player keeps its place and its address's slot while held, as any connection
  // does; what it sent stays unread, or in the greeting, until the relay.
  wake::Sleepers::Admitted admitted = sleepers_->Hold(server, co_await asio::this_coro::executor);
  if (admitted.admission == wake::Sleepers::Admission::Paused) co_return Woken{};
  if (admitted.admission == wake::Sleepers::Admission::Held) {
    const auto due = std::chrono::steady_clock::now() +
                     std::min<std::chrono::steady_clock::duration>(kLongestHold, server.StartTimeout());
    for (;;) {
      const auto left = due - std::chrono::steady_clock::now();
      if (left <= std::chrono::steady_clock::duration::zero()) break;
      const auto outcome =
          co_await admitted.hold->Wait(std::min<std::chrono::steady_clock::duration>(left, kHeldDialInterval));
      if (outcome == wake::HeldPlayer::Outcome::Failed) co_return Woken{};
      if (outcome == wake::HeldPlayer::Outcome::Released) break;
      const auto dialLeft = due - std::chrono::steady_clock::now();
      if (dialLeft <= std::chrono::steady_clock::duration::zero()) break;
      auto dialled = co_await dialAny(
          routed.backends, std::min<std::chrono::steady_clock::duration>(dialLeft, conn.cfg->ConnectTimeout()));
      if (dialled) {
        sleepers_->MarkUp(server.Name);
        co_return Woken{std::move(*dialled)};
      }
    }
  }
  routed.place.reset();
  stats_.rejected.fetch_add(1, std::memory_order_relaxed);
  refused(conn, RefusalReason::Starting, &greeting.handshake.Host, &server.Name);
  co_await refuse(conn, greeting, server.startingMessage());
  co_return Woken{.backend = std::nullopt, .answered = true};
}

void Connections::handOver(PlayerConnection conn, net::Conn backend, const Greeting& greeting, RoutedServer routed,
                           IpSlot slot) {
  // The connection's place and its open count pass to the relay, so that neither the
  // limit nor a graceful stop sees a moment without it.
  ActiveRelay active(stats_.active, std::move(routed.place), std::move(conn.open));
  std::optional<LoggedRelay::Line> line;
  if (!greeting.handshake.IsStatus()) {
    if (conn.cfg->AccessLog && conn.name) {
      log_.info("connected", {{"remote", conn.ip},
                              {"host", greeting.handshake.Host},
                              {"server", routed.server->Name},
                              {"player", *conn.name}});
    } else {
      log_.info("connected", {{"remote", conn.ip}, {"host", greeting.handshake.Host}, {"server", routed.server->Name}});
    }
    // What the list of players shows, and the line of the relay's end: kept once,
    // beside the relay, for every login, and for the other relays only to be logged.
    if (greeting.handshake.IsLogin() || conn.cfg->AccessLog) {
      line.emplace(LoggedRelay::Line{std::move(conn.ip), routed.server->Name, greeting.handshake.Host, conn.accepted,
                                     std::move(conn.name), conn.acceptedWall, conn.cfg->AccessLog});
    }
  }
  // The relay takes over both sockets and the guards and releases them when it ends:
  // both sockets closed, then the active counts, then the slot. The handler's frame,
  // the handshake bytes among it, is freed at once, so an idle relay costs only what
  // the relay itself holds.
  pipe(std::move(conn.socket), std::move(backend), *routed.counters, std::move(slot), std::move(active),
       greeting.unread, std::move(line));
}

void Connections::logUnreachable(const std::string& server, const Error& error) {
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

void Connections::pipe(net::Conn player, net::Conn backend, serverStats& counters, IpSlot slot, ActiveRelay active,
                       std::size_t unreadHandshake, std::optional<LoggedRelay::Line> line) {
  // What the relay holds until it ends. Members go in reverse order: the active counts
  // fall before the slot is released.
  struct Held {
    IpSlot slot;
    ActiveRelay active;
  };
  // The same, with the access log's line, written before the counts fall.
  struct HeldAndLogged {
    void attach(const Relay& relay) { logged.attach(relay); }
    void operator()(const RelayEnd& end) { logged.ended(end); }
    Held held;
    LoggedRelay logged;
  };
  const RelayCounters relayed{&counters.bytesIn, &counters.bytesOut, static_cast<std::int64_t>(unreadHandshake),
                              &counters.live};
  // Without the access log the relay holds nothing for it.
  if (!line) {
    Relay::Start(std::move(player), std::move(backend), copyMode_, relayed,
                 [held = Held{std::move(slot), std::move(active)}] {});
    return;
  }
  Relay::Start(std::move(player), std::move(backend), copyMode_, relayed,
               HeldAndLogged{Held{std::move(slot), std::move(active)}, LoggedRelay(log_, std::move(*line))});
}

void Connections::refused(const PlayerConnection& conn, RefusalReason reason, const std::string* host,
                          const std::string* server) {
  stats_.countRefusal(reason);
  if (conn.cfg->AccessLog) refusalLog_.write(Refusal{conn.ip, host, server, reason});
}

void Connections::closeAnswered(PlayerConnection& conn) { net::CloseLingering(std::move(conn.socket), {}); }

asio::awaitable<void> Connections::refuse(PlayerConnection& conn, Greeting& greeting, std::string_view message) {
  // Every answer of the proxy's own starts after the frame.
  TakeUnreadGreeting(conn.socket, greeting);
  co_await reject(conn.socket, greeting.handshake, message);
}

asio::awaitable<void> Connections::reject(net::Conn& socket, const protocol::Handshake& handshake,
                                          std::string_view message) {
  net::TimedConn player(socket, std::chrono::steady_clock::now() + kAnswerDeadline);
  if (handshake.IsStatus()) {
    const auto status = protocol::StatusJSON(handshake.ProtocolVersion, "Corvane", message, 0, 0);
    (void)co_await protocol::ServeStatus(player, status);
  } else {
    const auto packet = protocol::LoginDisconnect(message);
    (void)co_await asio::async_write(player, asio::buffer(packet), net::use_tuple);
  }
  // What the player sent after the handshake (its login, the status request) is still
  // unread: a plain close would reset the connection and could destroy the message.
  net::CloseLingering(std::move(socket), {});
}

}  // namespace corvane::proxy
