#include "app/app.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>

#ifdef _WIN32
#include <windows.h>
#endif

#include "admin/admin.hpp"
#include "admin/server.hpp"
#include "history/sampler.hpp"
#include "net/listen.hpp"
#include "sys/file.hpp"
#include "app/flags.hpp"
#include "net/io_pool.hpp"
#include "logging/log.hpp"
#include "sys/platform.hpp"
#include "net/shutdown.hpp"
#include "config/manager.hpp"
#include "dotenv/dotenv.hpp"
#include "sys/env.hpp"
#include "health/tracker.hpp"
#include "proxy/proxy.hpp"

namespace corvane::app {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kVersion = "v0.1.0";

// Exactly these 65 bytes are written on first start.
constexpr std::string_view kStarterConfig =
    "{\n"
    "  \"bind\": \":25565\",\n"
    "  \"admin_bind\": \":8080\",\n"
    "  \"servers\": []\n"
    "}\n";

std::string envOr(const char* key, std::string fallback) {
  const char* value = std::getenv(key);  // NOLINT: read once, before any other thread
  return value && *value ? std::string(value) : fallback;
}

struct Options {
  std::string config;
  std::string env;
  bool debug = false;
  bool version = false;
};

// Steps 3 to 5 of start-up: declare and parse the options. Gives the exit status when
// the program must stop here.
std::optional<int> parseOptions(const char* program, std::span<const std::string> args, Options& options) {
  app::FlagSet flags(program);
  flags.String(&options.config, "config", envOr("CORVANE_CONFIG", "corvane.json"), "config file");
  flags.String(&options.env, "env", ".env", "env file with CORVANE_ADMIN_TOKEN");
  flags.Bool(&options.debug, "debug", false, "verbose logging");
  flags.Bool(&options.version, "version", false, "print the version and exit");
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

// Step 8: the starter configuration, only when the path does not exist at all.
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

// The admin server's state, alive until the process ends.
struct AdminServer {
  admin::Admin api;
  asio::ip::tcp::acceptor listener;
};

// Step 6: the admin server, when admin_bind is set and the token is present. Never ends
// the process: its failures are logged and the players are served all the same. The
// listener lives on the main context, which runs until the shutdown; connections go to
// the workers.
std::unique_ptr<AdminServer> startAdmin(asio::io_context& mainContext, net::IoPool& workers,
                                        net::ShutdownSignal& shutdown, const std::string& bind,
                                        config::Manager& manager, health::Tracker& tracker, proxy::Proxy& proxy,
                                        logging::Logger& log) {
  if (bind.empty()) return nullptr;
  std::string token = sys::LookupEnv("CORVANE_ADMIN_TOKEN").value_or("");
  if (token.empty()) {
    log.warn("admin_bind is set but CORVANE_ADMIN_TOKEN is empty; admin UI disabled");
    return nullptr;
  }
  log.info("admin listening", {{"addr", bind}});
  auto listener = net::Listen(mainContext, bind);
  if (!listener) {
    log.error("admin server", {{"err", listener.error()}});
    return nullptr;
  }
  auto server = std::make_unique<AdminServer>(
      AdminServer{admin::Admin{manager, tracker, proxy, std::move(token)}, std::move(*listener)});
  asio::co_spawn(mainContext,
                 admin::Serve(server->listener, server->api.Handler(), shutdown, [&workers] { return workers.next(); }),
                 [&log](std::exception_ptr failure, Status served) {
                   if (failure) served = Error(DescribeException(failure));
                   if (!served.ok()) log.error("admin server", {{"err", served.error()}});
                 });
  return server;
}

#ifdef _WIN32
// Closing the console window, logging off and shutting the system down reach a console
// program only as control events, which the C runtime does not turn into signals: each
// becomes SIGTERM here. The system ends the process as soon as the handler returns, so
// the handler waits instead; the shutdown ends the process.
BOOL WINAPI onConsoleClose(DWORD event) {
  switch (event) {
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      std::raise(SIGTERM);
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;  // Ctrl+C and Ctrl+Break: the C runtime's SIGINT and SIGBREAK
  }
}
#endif

// Serving and shutdown, with the Manager, logger and start-time configuration.
[[noreturn]] void serve(config::Manager& manager, logging::Logger& log, const config::ConfigPtr& startup) {
  sys::IgnoreBrokenPipeSignal();
  if (auto failure = sys::RaiseOpenFileLimit(); !failure.empty()) {
    log.warn("raising the open file limit", {{"err", failure}});
  }

  // 1. Interrupts and termination requests fire the shutdown signal.
  asio::io_context mainContext(1);
  net::ShutdownSignal shutdown;
  asio::signal_set signals(mainContext, SIGINT, SIGTERM);
#if defined(SIGBREAK)
  signals.add(SIGBREAK);
#endif
  signals.async_wait([&shutdown](const boost::system::error_code& ec, int) {
    if (!ec) shutdown.fire();
  });
#ifdef _WIN32
  SetConsoleCtrlHandler(onConsoleClose, TRUE);
#endif

  health::Tracker tracker(log);              // 2
  proxy::Proxy proxy(manager, tracker, log);  // 3

  net::IoPool workers;
  workers.start();
  asio::co_spawn(workers.next(), manager.Watch(shutdown), [&log](std::exception_ptr failure) {  // 4
    if (failure) log.error("config watcher stopped", {{"err", DescribeException(failure)}});
  });
  asio::co_spawn(workers.next(), tracker.Run(shutdown, manager), [&log](std::exception_ptr failure) {  // 5
    if (failure) log.error("health loop stopped", {{"err", DescribeException(failure)}});
  });
  history::Sampler sampler(proxy.stats(), tracker, manager, proxy.history());
  asio::co_spawn(workers.next(), history::RunSampler(shutdown, sampler), [&log](std::exception_ptr failure) {
    if (failure) log.error("history sampler stopped", {{"err", DescribeException(failure)}});
  });
  const auto adminServer =
      startAdmin(mainContext, workers, shutdown, startup->AdminBind, manager, tracker, proxy, log);  // 6

  auto listener = net::Listen(mainContext, startup->Bind);  // 7
  if (!listener) {
    log.error("listen", {{"addr", startup->Bind}, {"err", listener.error()}});
    sys::EndProcess(1);
  }
  log.info("corvane listening", {{"addr", startup->Bind}, {"servers", startup->Servers.size()}});  // 8

  std::optional<Status> served;  // 9
  asio::co_spawn(mainContext, proxy.Serve(shutdown, *listener, workers),
                 [&served](std::exception_ptr failure, Status status) {
                   served = failure ? Status(Error(DescribeException(failure))) : std::move(status);
                 });
  while (!served) mainContext.run_one();
  if (!served->ok()) {
    log.error("serve", {{"err", served->error()}});
    sys::EndProcess(1);
  }

  log.info("shutting down");  // 10
  boost::system::error_code ignored;
  signals.clear(ignored);  // default handling again from here
#ifdef _WIN32
  SetConsoleCtrlHandler(onConsoleClose, FALSE);
#endif
  // Nothing is waited for: relays, probes and the watcher end with the process. Only
  // the logger's queue is written out, since no destructor runs.
  log.flush();
  sys::EndProcess(0);
}

}  // namespace

int Main(int argc, char** argv) {
  const char* program = argc > 0 ? argv[0] : "corvane";
  const std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);

  // 1-2. The env file comes first, so that it can set CORVANE_CONFIG.
  const std::string envPath = dotenv::ArgPath(args, ".env");
  if (auto loaded = dotenv::Load(std::span(&envPath, 1)); !loaded.status) {
    logging::LogDefault(logging::Level::Error, "reading env file", {{"err", loaded.status.error()}});
    return 1;
  }

  Options options;  // 3-5
  if (auto exitStatus = parseOptions(program, args, options)) return *exitStatus;

  if (options.version) {  // 6
    std::fputs(("corvane " + std::string(kVersion) + "\n").c_str(), stdout);
    return 0;
  }

  logging::Logger log(options.debug ? logging::Level::Debug : logging::Level::Info);  // 7
  if (!writeStarterIfMissing(options.config, log)) return 1;  // 8

  auto manager = config::NewManager(options.config, log);  // 9
  if (!manager) {
    log.error("loading config", {{"err", manager.error()}});
    return 1;
  }
  const config::ConfigPtr startup = (*manager)->Current();  // 10
  serve(**manager, log, startup);
}

}  // namespace corvane::app
