#include "app/app.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>

#include "admin/admin.hpp"
#include "admin/server.hpp"
#include "app/console.hpp"
#include "app/flags.hpp"
#include "app/signals.hpp"
#include "app/upgrade.hpp"
#include "app/version.hpp"
#include "config/manager.hpp"
#include "core/host_port.hpp"
#include "dotenv/dotenv.hpp"
#include "health/tracker.hpp"
#include "history/sampler.hpp"
#include "logging/log.hpp"
#include "net/io_pool.hpp"
#include "net/lingering_close.hpp"
#include "net/listen.hpp"
#include "net/shared_descriptors.hpp"
#include "net/shutdown.hpp"
#include "proxy/proxy.hpp"
#include "router/claims.hpp"
#include "sys/cpus.hpp"
#include "sys/env.hpp"
#include "sys/file.hpp"
#include "sys/notify.hpp"
#include "sys/platform.hpp"
#include "sys/program.hpp"
#include "sys/socket_activation.hpp"
#include "sys/worker_budget.hpp"
#include "wake/sleepers.hpp"

namespace corvane::app {

namespace asio = boost::asio;

namespace {

// Exactly these 65 bytes are written on first start.
constexpr std::string_view kStarterConfig =
    "{\n"
    "  \"bind\": \":25565\",\n"
    "  \"admin_bind\": \":8080\",\n"
    "  \"servers\": []\n"
    "}\n";

// Ends the process with `status` once every record logged so far is written: the
// logger's own thread writes them only a moment later, and no destructor runs here.
[[noreturn]] void flushLogAndEnd(logging::Logger& log, int status) {
  log.flush();
  sys::EndProcess(status);
}

// The variable's value, or fallback when it is unset or empty.
std::string envOr(const std::string& key, std::string fallback) {
  std::optional<std::string> value = sys::LookupEnv(key);
  return value && !value->empty() ? std::move(*value) : fallback;
}

struct Options {
  std::string config;
  std::string env;
  bool debug = false;
  bool version = false;
  bool check = false;
  std::string wakeCommand;  // empty: no server sleeps
};

// Declares and parses the options. Gives the exit status when the program must stop
// here (help, or a bad command line).
std::optional<int> parseOptions(const char* program, std::span<const std::string> args, Options& options) {
  app::FlagSet flags(program);
  flags.String(&options.config, "config", envOr("CORVANE_CONFIG", "corvane.json"), "config file");
  flags.String(&options.env, "env", ".env", "env file with CORVANE_ADMIN_TOKEN");
  flags.Bool(&options.debug, "debug", false, "verbose logging");
  flags.Bool(&options.version, "version", false, "print the version and exit");
  flags.Bool(&options.check, "check", false, "check the configuration and exit");
  flags.String(&options.wakeCommand, "wake-command", envOr("CORVANE_WAKE_COMMAND", ""),
               "program that starts and stops the servers that sleep (an absolute path)");
  switch (flags.Parse(args)) {
    case app::FlagSet::Outcome::Parsed:
      return std::nullopt;
    case app::FlagSet::Outcome::Help:
      std::fputs(flags.Usage().c_str(), stderr);
      return 0;
    case app::FlagSet::Outcome::Error:
      std::fputs((flags.errorLine() + "\n" + flags.Usage()).c_str(), stderr);
      return 2;
  }
  return 2;
}

// Writes the starter configuration, only when the path does not exist at all. False
// when it could not be written (logged).
bool writeStarterIfMissing(const std::string& path, logging::Logger& log) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  // Only "no such file": a parent that is not a directory, or a denied lookup, leaves
  // the path to the loader, which reports it.
  if (status.type() != std::filesystem::file_type::not_found || ec != std::errc::no_such_file_or_directory) {
    return true;
  }
  // Created exclusively, so a file that the lookup above missed (one that appeared
  // since, or a name the two calls decode differently) is loaded, never overwritten.
  if (Status written = sys::CreateNewFile(path, kStarterConfig, 0644); !written) {
    if (written.error().code() == boost::system::errc::file_exists) return true;
    log.error("writing starter config", {{"path", path}, {"err", written.error()}});
    return false;
  }
  log.info("wrote a starter config", {{"path", path}});
  return true;
}

// Whether a listening address leaves the port to the system (":0", "127.0.0.1:0", or
// no port at all). Its "listening" line then names the port bound, the only way for the
// test suites and operators that bind port 0 to learn where to connect; an address with
// its own port keeps the line without it.
bool bindsAnyPort(std::string_view bind) {
  const auto split = core::SplitHostPort(bind);
  return split && split->port.find_first_not_of('0') == std::string::npos;
}

// The port a listener has bound; 0 when the system no longer tells it.
unsigned short boundPort(const asio::ip::tcp::acceptor& listener) {
  boost::system::error_code ec;
  const auto endpoint = listener.local_endpoint(ec);
  return ec ? 0 : endpoint.port();
}

// The admin server's state and its thread, alive until the process ends. The thread
// runs an event loop of its own for the listener and every admin connection, so that
// building or sending a large reply never holds up a worker and the players it relays.
struct AdminServer {
  explicit AdminServer(admin::Admin admin) : api(std::move(admin)) {}
  // Only when the process ends otherwise than by sys::EndProcess (never while serving).
  ~AdminServer() {
    work.reset();
    context.stop();
    if (thread.joinable()) thread.join();
  }
  AdminServer(const AdminServer&) = delete;
  AdminServer& operator=(const AdminServer&) = delete;

  asio::io_context context{1};
  asio::executor_work_guard<asio::io_context::executor_type> work{context.get_executor()};
  admin::Admin api;
  std::optional<asio::ip::tcp::acceptor> listener;
  std::thread thread;  // runs context; started once the listener is open
};

// The long-lived services of a serving process, created once, in this order, and
// reached by reference from every task until the process ends.
struct Services {
  Services(config::Manager& manager, logging::Logger& log, std::size_t workerCount, const std::string& wakeCommand)
      : tracker(log),
        // The relays and reservations of the proxy below, read only once serving runs.
        sleepers(wakeCommand, tracker, log,
                 [this](std::string_view server) {
                   return proxy.stats().server(server).places.load(std::memory_order_relaxed);
                 }),
        proxy(manager, tracker, log, &sleepers),
        workers(workerCount),
        sampler(proxy.stats(), tracker, manager, history, &sleepers) {
    if (!wakeCommand.empty()) {
      tracker.SetProbeGate([this](std::string_view server, std::chrono::steady_clock::time_point lastCheck) {
        return sleepers.ShouldProbe(server, lastCheck);
      });
    }
  }
  health::Tracker tracker;
  wake::Sleepers sleepers;  // the servers that sleep, started and stopped through the wake command
  proxy::Proxy proxy;       // follows every change of the configuration from here on
  net::IoPool workers;
  history::History history;  // read by the admin routes
  history::Sampler sampler;  // fills the history
  // Set when the players' listener has closed for the drain; the admin server's
  // readiness route reads it from its own thread.
  std::atomic<bool> draining{false};
};

// A listening socket passed to the process under name, as an acceptor on context; a
// WARN when it listens elsewhere than the configured address (it is used all the same:
// the socket's owner chose it). An error when it is no listening socket.
Result<asio::ip::tcp::acceptor> adoptPassed(asio::io_context& context, int fd, const char* name,
                                            const std::string& configured, logging::Logger& log) {
  auto listener = net::AdoptListener(context, static_cast<net::Descriptor>(fd));
  if (!listener) {
    sys::ClosePassedDescriptor(fd);
    return listener;
  }
  boost::system::error_code ec;
  const asio::ip::tcp::endpoint bound = listener->local_endpoint(ec);
  if (!ec && !net::ListensWhereAsked(context, bound, configured)) {
    const std::string host = bound.address().to_string();
    const std::string passed = (bound.address().is_v6() ? "[" + host + "]" : host) + ":" + std::to_string(bound.port());
    log.warn("passed socket listens on another address", {{"name", name}, {"addr", configured}, {"passed", passed}});
  }
  return listener;
}

// The admin server, when admin_bind is set or an admin socket was passed; without the
// token it serves the health routes alone, so that probes and balancers still have
// them. Never ends the process: its failures are logged and the players are served all
// the same. The listener and every connection live on the admin server's own thread,
// which runs until the process ends; the handlers read the services' snapshots from
// there. stopListening closes the listener alone (an upgrade has handed it over).
std::unique_ptr<AdminServer> startAdmin(Services& services, net::ShutdownSignal& shutdown,
                                        net::ShutdownSignal& stopListening, const std::string& bind,
                                        std::optional<int> passed, config::Manager& manager, logging::Logger& log) {
  if (bind.empty() && !passed) return nullptr;
  std::string token = sys::LookupEnv("CORVANE_ADMIN_TOKEN").value_or("");
  if (token.empty()) log.warn("admin_bind is set but CORVANE_ADMIN_TOKEN is empty; admin UI disabled");
  // A port left to the system is known only once bound, so that line waits for the bind.
  const bool anyPort = passed || bindsAnyPort(bind);
  if (!anyPort) log.info("admin listening", {{"addr", bind}});
  auto server = std::make_unique<AdminServer>(admin::Admin{manager, services.tracker, services.proxy, services.history,
                                                           services.draining, log, std::move(token), kVersion,
                                                           &services.sleepers});
  auto listener =
      passed ? adoptPassed(server->context, *passed, "admin", bind, log) : net::Listen(server->context, bind);
  if (!listener) {
    log.error("admin server", {{"err", listener.error()}});
    return nullptr;
  }
  if (anyPort) log.info("admin listening", {{"addr", bind}, {"port", boundPort(*listener)}});
  server->listener.emplace(std::move(*listener));
  const asio::any_io_executor executor = server->context.get_executor();
  asio::co_spawn(server->context,
                 admin::Serve(*server->listener, server->api.Handler(), shutdown, [executor] { return executor; },
                              {.sessionFailed =
                                   [&log](std::exception_ptr failure) {
                                     log.error("admin connection", {{"err", DescribeException(failure)}});
                                   },
                               .stopListening = &stopListening}),
                 [&log](std::exception_ptr failure, Status served) {
                   if (failure) served = Error(DescribeException(failure));
                   if (!served.ok()) log.error("admin server", {{"err", served.error()}});
                 });
  server->thread = std::thread([&context = server->context] { context.run(); });
  return server;
}

// What the process holds in descriptors, counted in /proc/self/fd with one worker and
// with several: apart from the workers 18 (the standard streams, the main event loop,
// the signal pipe, the two listeners, and two threads with the epoll, wake-up and timer
// descriptors of an event loop each: the configuration's file thread and the admin
// server's); per worker 4 (its event loop's 3, and the epoll set of the relays'
// edge-triggered loop, made with the worker's first relay). Files the watcher opens and
// the probes' sockets come out of the reserve, and so do admin connections.
constexpr sys::DescriptorCosts kDescriptorCosts{.fixed = 18, .perWorker = 4};

// One worker per CPU the process may use, as many as its open-file limit leaves room
// for; ends the process when not even one fits.
std::size_t chooseWorkers(logging::Logger& log) {
  auto workers = sys::WorkerCount(sys::UsableCpus(), sys::OpenFileLimit(), kDescriptorCosts);
  if (!workers) {
    log.error("open file limit too low", {{"err", workers.error()}});
    flushLogAndEnd(log, 1);
  }
  return *workers;
}

// Tells the service manager (systemd) of changes of state. A failure costs only the
// manager's view of the program, so it is logged and serving goes on. A reload on
// SIGHUP is to send "RELOADING=1" before it and "READY=1" after it.
class ServiceManager {
 public:
  explicit ServiceManager(logging::Logger& log) : log_(log) {}

  // Called from the main thread and the configuration's file thread.
  void notify(std::string_view state) {
    if (handedOver_.load(std::memory_order_acquire)) return;
    if (Status sent = sys::NotifyServiceManager(state); !sent) {
      log_.warn("notifying the service manager", {{"err", sent.error()}});
    }
  }

  // Nothing more is sent: the process an upgrade started is the manager's main process
  // now, and a STOPPING=1 from this one would read as the service stopping, which
  // would stop the new one too.
  void handOver() { handedOver_.store(true, std::memory_order_release); }

 private:
  logging::Logger& log_;
  std::atomic<bool> handedOver_{false};
};

// What serving needs of the process: writes to departed peers fail instead of ending
// it, and the open-file limit is as high as it may go.
void prepareProcess(logging::Logger& log) {
  sys::IgnoreBrokenPipeSignal();
  if (Status raised = sys::RaiseOpenFileLimit(); !raised) {
    log.warn("raising the open file limit", {{"err", raised.error()}});
  }
}

// The configuration watcher, on the Manager's file thread in turn with saves (a slow
// or stuck file never holds a thread that relays players), and the health loop and the
// history sampler, each a task of its own on a worker.
void startBackgroundTasks(Services& services, config::Manager& manager, net::ShutdownSignal& shutdown,
                          logging::Logger& log) {
  asio::co_spawn(manager.FileExecutor(), manager.Watch(shutdown), [&log](std::exception_ptr failure) {
    if (failure) log.error("config watcher stopped", {{"err", DescribeException(failure)}});
  });
  asio::co_spawn(services.workers.next(), services.tracker.Run(shutdown, manager), [&log](std::exception_ptr failure) {
    if (failure) log.error("health loop stopped", {{"err", DescribeException(failure)}});
  });
  asio::co_spawn(services.workers.next(), history::RunSampler(shutdown, services.sampler),
                 [&log](std::exception_ptr failure) {
                   if (failure) log.error("history sampler stopped", {{"err", DescribeException(failure)}});
                 });
  asio::co_spawn(services.workers.next(), services.sleepers.Run(shutdown, manager), [&log](std::exception_ptr failure) {
    if (failure) log.error("wake loop stopped", {{"err", DescribeException(failure)}});
  });
}

// What a service manager shows of a reload (systemctl status): the outcome, with a
// rejection's reason on one line.
std::string reloadStatus(const config::Manager::ReloadOutcome& outcome) {
  using Kind = config::Manager::ReloadOutcome::Kind;
  switch (outcome.kind) {
    case Kind::Reloaded:
      return "config reloaded";
    case Kind::Unchanged:
      return "config unchanged";
    case Kind::Rejected:
      break;
  }
  std::string reason = outcome.error;
  std::replace(reason.begin(), reason.end(), '\n', ' ');
  return "config rejected: " + reason;
}

// SIGHUP: one poll of the file at once, on the Manager's file thread, so that it takes
// its turn with the watcher's polls and the saves; a service manager hears RELOADING=1
// before and READY=1 once the poll is over, with the outcome as STATUS=. The
// registration lives with the handle.
std::shared_ptr<void> reloadOnHangup(asio::io_context& mainContext, config::Manager& manager,
                                     ServiceManager& serviceManager) {
  return OnHangup(mainContext, [&manager, &serviceManager] {
    serviceManager.notify("RELOADING=1");
    manager.RequestReload([&serviceManager](const config::Manager::ReloadOutcome& outcome) {
      serviceManager.notify("READY=1\nSTATUS=" + reloadStatus(outcome));
    });
  });
}

// A stop request: the first closes the players' listener (stopAccepting) and, unless the
// configuration in force gives a grace, fires the shutdown as well; with a grace, the
// next one fires it.
void onStopRequest(net::ShutdownSignal& stopAccepting, net::ShutdownSignal& shutdown, config::Manager& manager) {
  const bool first = !stopAccepting.fired();
  stopAccepting.fire();
  if (!first || manager.Current()->ShutdownGrace().count() == 0) shutdown.fire();
}

// The drain after the listener has closed: the relays still running, and the players
// accepted before the stop that are not relays yet (still sending their handshake,
// being dialled or answered), go on until they end, the grace passes or a second stop
// request fires the shutdown. Each phase before the relay has a time limit of its own.
// mainContext keeps serving meanwhile (the signals). When the grace runs out, the relays
// still running write their access log lines as ended by the drain.
void drainRelays(asio::io_context& mainContext, net::ShutdownSignal& shutdown, Services& services,
                 std::chrono::seconds grace, logging::Logger& log) {
  const proxy::Stats& stats = services.proxy.stats();
  log.info("draining", {{"active", stats.active.load(std::memory_order_relaxed)}, {"grace", grace.count()}});
  const auto due = std::chrono::steady_clock::now() + grace;
  const auto work = asio::make_work_guard(mainContext);
  // Connections end on the workers, so their count is looked at every few milliseconds.
  // A connection that has ended may still be closing lingering, its last bytes on their
  // way: ending the process would reset it.
  const auto busy = [&stats] { return stats.open.load(std::memory_order_relaxed) > 0 || net::LingeringSockets() > 0; };
  while (!shutdown.fired() && busy() && std::chrono::steady_clock::now() < due) {
    mainContext.run_for(std::chrono::milliseconds(20));
  }
  // A second stop request ends the process at once, and its relays with it.
  if (!shutdown.fired() && stats.open.load(std::memory_order_relaxed) > 0) {
    services.proxy.LogDrainedRelays(services.workers);
  }
}

// The players' listener: the socket passed to the process, else one opened on the
// start-time bind address; ends the process when it cannot be had.
asio::ip::tcp::acceptor openPlayersListener(asio::io_context& mainContext, const config::Config& startup,
                                            std::optional<int> passed, logging::Logger& log) {
  auto listener =
      passed ? adoptPassed(mainContext, *passed, "players", startup.Bind, log) : net::Listen(mainContext, startup.Bind);
  if (!listener) {
    log.error("listen", {{"addr", startup.Bind}, {"err", listener.error()}});
    flushLogAndEnd(log, 1);
  }
  if (passed || bindsAnyPort(startup.Bind)) {
    log.info("corvane listening",
             {{"addr", startup.Bind}, {"servers", startup.Servers.size()}, {"port", boundPort(*listener)}});
  } else {
    log.info("corvane listening", {{"addr", startup.Bind}, {"servers", startup.Servers.size()}});
  }
  return std::move(*listener);
}

// The accept loop, on the main context, until the shutdown signal has closed the
// listener (success) or an accept failed for good.
Status runAcceptLoop(asio::io_context& mainContext, Services& services, net::ShutdownSignal& shutdown,
                     asio::ip::tcp::acceptor& listener) {
  std::optional<Status> served;
  asio::co_spawn(mainContext, services.proxy.Serve(shutdown, listener, services.workers),
                 [&served](std::exception_ptr failure, Status status) {
                   served = failure ? Status(Error(DescribeException(failure))) : std::move(status);
                 });
  while (!served) mainContext.run_one();
  return std::move(*served);
}

// What the process was handed at its start, taken before the env file and the options.
struct Inherited {
  Result<StartImage> image;           // for an upgrade; the error when none can be made
  Result<sys::PassedSockets> passed;  // the listening sockets passed, if any
  std::optional<int> readyChannel;    // set in a process an upgrade started
};

// The descriptors passed under names this program does not use are closed; a failure
// to read the convention's variables is a warning, and the sockets are opened anew.
sys::PassedSockets usablePassedSockets(const Result<sys::PassedSockets>& passed, logging::Logger& log) {
  if (!passed) {
    log.warn("ignoring passed sockets", {{"err", passed.error()}});
    return {};
  }
  sys::PassedSockets usable = *passed;
  for (const auto& [fd, name] : usable.unused) {
    log.warn("passed socket not used", {{"name", name}, {"fd", fd}});
    sys::ClosePassedDescriptor(fd);
  }
  usable.unused.clear();
  return usable;
}

// An upgrade on SIGUSR2: a new process from the program's file, on the same listening
// sockets; once it serves, this one stops accepting and drains as on a stop request.
// Lives on the main thread, where the signals and the successor's word arrive.
class Upgrader {
 public:
  struct Listeners {
    asio::ip::tcp::acceptor* players;
    AdminServer* admin;  // nullptr without an admin server
  };
  // What happens at the hand-over, once the successor serves.
  using HandOver = std::function<void()>;

  Upgrader(asio::io_context& context, const Result<StartImage>& image, Listeners listeners, HandOver handOver,
           logging::Logger& log)
      : context_(context), image_(image), listeners_(listeners), handOver_(std::move(handOver)), log_(log) {}

  // SIGUSR2. stopping: a stop request has closed the players' listener already.
  void request(bool stopping) {
    if (state_ != State::Idle) {
      log_.warn("upgrade already in progress");
      return;
    }
    if (stopping) {
      log_.warn("upgrade ignored while stopping");
      return;
    }
    if (!image_) {
      log_.error("upgrade failed", {{"err", image_.error()}});
      return;
    }
    std::vector<HandedSocket> sockets{{"players", listeners_.players->native_handle()}};
    if (listeners_.admin && listeners_.admin->listener) {
      sockets.push_back({"admin", listeners_.admin->listener->native_handle()});
    }
    net::BeginSharingDescriptors();
    auto started = StartSuccessor(context_, *image_, sockets, kReadyTimeout, [this](const Status& ready) {
      // It has executed (and closed what it does not take over) or has been reaped.
      net::EndSharingDescriptors();
      finished(ready);
    });
    if (!started) {
      net::EndSharingDescriptors();
      log_.error("upgrade failed", {{"err", started.error()}});
      return;
    }
    state_ = State::Starting;
    successor_ = std::move(*started);
    log_.info("upgrading", {{"pid", successor_.pid}, {"path", image_->program}});
  }

  // A stop request while the successor starts: it is not to outlive this process.
  void abandon() {
    if (state_ == State::Starting) successor_.abandon();
  }

 private:
  enum class State { Idle, Starting, HandedOver };
  // How long the successor has to load its configuration and open its services.
  static constexpr std::chrono::seconds kReadyTimeout{30};

  void finished(const Status& ready) {
    if (!ready) {
      state_ = State::Idle;
      log_.error("upgrade failed", {{"pid", successor_.pid}, {"err", ready.error()}});
      return;
    }
    state_ = State::HandedOver;
    log_.info("upgrade ready, handing over", {{"pid", successor_.pid}});
    handOver_();
  }

  asio::io_context& context_;
  const Result<StartImage>& image_;
  Listeners listeners_;
  HandOver handOver_;
  logging::Logger& log_;
  State state_ = State::Idle;
  StartedSuccessor successor_{};
};

// Serving and shutdown, with the Manager, logger and start-time configuration. Nothing
// is waited for at the end: relays, probes and the watcher end with the process. Only
// the logger's queue is written out, since no destructor runs.
[[noreturn]] void serve(config::Manager& manager, logging::Logger& log, const config::ConfigPtr& startup,
                        const Inherited& inherited, const std::string& wakeCommand) {
  prepareProcess(log);
  const sys::PassedSockets passed = usablePassedSockets(inherited.passed, log);
  asio::io_context mainContext(1);
  net::ShutdownSignal shutdown;       // the whole process
  net::ShutdownSignal stopAccepting;  // the players' listener, first on a stop request
  net::ShutdownSignal handedOver;     // the admin listener, once an upgrade has handed it over
  std::optional<Upgrader> upgrader;
  // Players held for a server's start are answered at the first stop request, whatever
  // the grace: the start may well outlast it.
  wake::Sleepers* sleepers = nullptr;
  ConsoleSignals signals(mainContext, [&] {
    if (upgrader) upgrader->abandon();
    if (sleepers) sleepers->ReleaseHeld();
    onStopRequest(stopAccepting, shutdown, manager);
  });
  ServiceManager serviceManager(log);
  // SIGUSR2 is handled from the start: its default action would end the process.
  const auto upgradeRequests = OnUpgradeRequest(mainContext, [&] {
    if (upgrader) {
      upgrader->request(stopAccepting.fired());
    } else {
      log.warn("upgrade ignored while starting");
    }
  });

  Services services(manager, log, chooseWorkers(log), wakeCommand);
  sleepers = &services.sleepers;
  services.workers.start();
  startBackgroundTasks(services, manager, shutdown, log);
  const auto hangup = reloadOnHangup(mainContext, manager, serviceManager);
  const auto adminServer = startAdmin(services, shutdown, handedOver, startup->AdminBind, passed.admin, manager, log);
  asio::ip::tcp::acceptor listener = openPlayersListener(mainContext, *startup, passed.players, log);
  // The hand-over: the successor accepts on both sockets already; this process stops
  // accepting on them and drains its relays as on a stop request.
  upgrader.emplace(
      mainContext, inherited.image, Upgrader::Listeners{&listener, adminServer.get()},
      [&] {
        serviceManager.handOver();
        services.sleepers.ReleaseHeld();
        services.draining.store(true, std::memory_order_relaxed);
        handedOver.fire();
        onStopRequest(stopAccepting, shutdown, manager);
      },
      log);
  // Both listeners accept from here (the admin one if it opened). A process an upgrade
  // started is the service's main process from now on, and says so.
  if (inherited.readyChannel) {
    serviceManager.notify("MAINPID=" + std::to_string(sys::ProcessId()) + "\nREADY=1");
    TellPredecessorReady(*inherited.readyChannel);
  } else {
    serviceManager.notify("READY=1");
  }

  if (const Status served = runAcceptLoop(mainContext, services, stopAccepting, listener); !served) {
    log.error("serve", {{"err", served.error()}});
    flushLogAndEnd(log, 1);
  }
  services.draining.store(true, std::memory_order_relaxed);
  serviceManager.notify("STOPPING=1");
  if (!shutdown.fired()) drainRelays(mainContext, shutdown, services, manager.Current()->ShutdownGrace(), log);
  log.info("shutting down");
  signals.release();
  flushLogAndEnd(log, 0);
}

// The env file named on the command line (or .env), read before anything else so that
// it can set CORVANE_CONFIG. False when it could not be read (logged in the default
// format, since the logger does not exist yet).
bool loadEnvFile(std::span<const std::string> args) {
  const std::string envPath = dotenv::ArgPath(args, ".env");
  if (auto loaded = dotenv::Load(std::span(&envPath, 1)); !loaded.status) {
    logging::LogDefault(logging::Level::Error, "reading env file", {{"err", loaded.status.error()}});
    return false;
  }
  return true;
}

int printVersion() {
  std::fputs(("corvane " + std::string(kVersion) + "\n").c_str(), stdout);
  return 0;
}

// Domains that load but route otherwise than their author may think: warnings only,
// since the router serves such a configuration all the same.
void warnAboutDomains(const config::Config& cfg, logging::Logger& log) {
  for (const router::ClaimedTwice& clash : router::DomainsClaimedTwice(cfg)) {
    // The first named server is the one the router sends the name to.
    const std::string servers = clash.first->Name + "," + clash.second->Name;
    log.warn("domain claimed twice", {{"domain", clash.domain}, {"servers", servers}});
  }
  for (const router::HoldsPort& held : router::DomainsHoldingPort(cfg)) {
    log.warn("domain holds a port", {{"domain", held.domain}, {"server", held.server->Name}});
  }
}

// -check: the configuration as start-up loads it, and the addresses it would listen on
// as text only. Writes no starter file, binds nothing, starts nothing.
int checkConfig(const std::string& path, const config::Offers& offers, logging::Logger& log) {
  auto manager = config::NewManager(path, log, offers);
  if (!manager) {
    log.error("loading config", {{"err", manager.error()}});
    return 1;
  }
  const config::ConfigPtr cfg = (*manager)->Current();
  for (const std::string* address : {&cfg->Bind, &cfg->AdminBind}) {
    if (address->empty()) continue;  // only admin_bind may be: bind has a default
    if (Status ok = net::CheckListenAddress(*address); !ok) {
      log.error("checking config", {{"err", ok.error()}});
      return 1;
    }
  }
  warnAboutDomains(*cfg, log);
  std::fputs(("configuration ok: servers=" + std::to_string(cfg->Servers.size()) + "\n").c_str(), stdout);
  std::fflush(stdout);
  return 0;
}

// The configuration in force at start; nullptr when it could not be loaded (logged).
std::unique_ptr<config::Manager> loadConfig(const std::string& path, const config::Offers& offers,
                                            logging::Logger& log) {
  auto manager = config::NewManager(path, log, offers);
  if (!manager) {
    log.error("loading config", {{"err", manager.error()}});
    return nullptr;
  }
  return std::move(*manager);
}

}  // namespace

int Main(int argc, char** argv) {
  // Before the env file changes the environment, and before anything this process
  // starts could inherit the passed sockets' variables.
  const Inherited inherited{CaptureStartImage(argc, argv), sys::TakePassedSockets(), TakeReadyChannel()};
  const char* program = argc > 0 ? argv[0] : "corvane";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (!loadEnvFile(args)) return 1;

  Options options;
  if (auto exitStatus = parseOptions(program, args, options)) return *exitStatus;
  if (options.version) return printVersion();

  logging::Logger log(options.debug ? logging::Level::Debug : logging::Level::Info);
  if (!options.wakeCommand.empty()) {
    if (Status usable = sys::CheckExecutable(options.wakeCommand); !usable) {
      log.error("wake command", {{"err", usable.error()}});
      log.flush();
      return 1;
    }
  }
  const config::Offers offers{.runsPrograms = sys::CanRunPrograms(), .wakeCommand = !options.wakeCommand.empty()};
  if (options.check) {
    const int status = checkConfig(options.config, offers, log);
    log.flush();
    return status;
  }
  if (!writeStarterIfMissing(options.config, log)) return 1;
  const std::unique_ptr<config::Manager> manager = loadConfig(options.config, offers, log);
  if (!manager) return 1;
  serve(*manager, log, manager->Current(), inherited, options.wakeCommand);
}

}  // namespace corvane::app
