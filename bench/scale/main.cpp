// Scale benchmark: what one Corvane process does near its descriptor limit, beside
// HAProxy run the same way where it can be.
//
// - relays: ~9,900 relays held at once, each passing 64 bytes every few seconds: memory
//   per relay against the same relays idle, relays lost or stalled, a 64-byte round trip
//   with all of them open against 100 open, the admin server's answers meanwhile, and
//   what 100,000 would need, extrapolated from the per-relay figures;
// - storm: 8,000 players connecting within one second and staying: how many got through
//   and how long their handshake took to reach the backend, with the listen backlog;
// - pings: 10,000 clients pinging in a loop, answered from Corvane's cache, against the
//   machine's bare connect-and-close rate.
//
// The backends run in a process of their own and the players in this one, so each side
// has a descriptor limit of its own.
//
//   bench_scale [--relays N] [--storm N] [--pings N] [--window-ms MS] [--probe-ms MS]
//               [--period-ms MS] [--ping-ms MS] [--only corvane|haproxy]
//               [--workload relays|storm|pings] [--corvane PATH] [--haproxy PATH]
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "backends.hpp"
#include "players.hpp"
#include "proc.hpp"

namespace bench = corvane::bench;
namespace fs = std::filesystem;
using boost::asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kBackendPorts = 4;
constexpr const char* kToken = "bench-scale-token";
// What a relay process keeps for itself beyond its relays' two descriptors each: the
// listener, the admin server's connections, lingering closes of the players that leave.
constexpr long kDescriptorMargin = 128;
constexpr long kExtrapolated = 100'000;

struct Options {
  std::size_t relays = 9900;
  std::size_t storm = 8000;
  std::size_t pings = 10000;
  bench::RelayOptions relay;
  std::chrono::milliseconds pingWindow{3000};
  std::string only;
  std::string workload;
  std::string corvane = CORVANE_BINARY;
  std::string haproxy = "haproxy";
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const char* value = argv[i + 1];
    const auto count = static_cast<std::size_t>(std::max(1, std::atoi(value)));
    const auto ms = std::chrono::milliseconds(std::max(200, std::atoi(value)));
    if (flag == "--relays")
      o.relays = std::max<std::size_t>(count, 200);
    else if (flag == "--storm")
      o.storm = count;
    else if (flag == "--pings")
      o.pings = count;
    else if (flag == "--window-ms")
      o.relay.window = ms;
    else if (flag == "--probe-ms")
      o.relay.probeWindow = ms;
    else if (flag == "--period-ms")
      o.relay.period = ms;
    else if (flag == "--ping-ms")
      o.pingWindow = ms;
    else if (flag == "--only")
      o.only = value;
    else if (flag == "--workload")
      o.workload = value;
    else if (flag == "--corvane")
      o.corvane = value;
    else if (flag == "--haproxy")
      o.haproxy = value;
  }
  return o;
}

long raiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) return 1024;
  lim.rlim_cur = lim.rlim_max;
  setrlimit(RLIMIT_NOFILE, &lim);
  return static_cast<long>(lim.rlim_cur);
}

unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }

std::string hostFor(std::size_t port) { return fmt::format("bench{}.example.com", port); }

// Corvane with one server per backend port, and per-address limits on: sized so that
// no workload meets them (each source address carries a player or two at once, and at
// most a few dozen connections a second), so their bookkeeping is paid for but never
// refuses anyone.
std::optional<bench::Child> startCorvane(const Options& o, const fs::path& dir, unsigned short port,
                                         unsigned short adminPort, const std::vector<unsigned short>& backends) {
  std::string servers;
  for (std::size_t i = 0; i < backends.size(); ++i) {
    servers += fmt::format(R"({}{{"name": "bench{}", "domains": ["{}"], "addresses": ["127.0.0.1:{}"]}})",
                           i ? ", " : "", i, hostFor(i), backends[i]);
  }
  const fs::path cfg = dir / "corvane.json";
  // One probe at start puts each backend's status in the cache for the whole run.
  std::ofstream(cfg) << fmt::format(
      R"({{"bind": "127.0.0.1:{}", "admin_bind": "127.0.0.1:{}", "probe_interval_secs": 3600, )"
      R"("max_conns_per_ip": 32, "conn_rate_per_ip": 500, "servers": [{}]}})",
      port, adminPort, servers);
  setenv("CORVANE_ADMIN_TOKEN", kToken, 1);
  return bench::Spawn("corvane", {o.corvane, "-config", cfg.string(), "-env="}, dir / "corvane.log", port);
}

// HAProxy as bench_relay runs it (a thread and a listening socket per core), balancing
// over the same backend ports, with room for every relay the descriptor limit allows.
std::optional<bench::Child> startHaproxy(const Options& o, const fs::path& dir, unsigned short port,
                                         const std::vector<unsigned short>& backends, long maxconn) {
  const fs::path cfg = dir / "haproxy.cfg";
  std::ofstream out(cfg);
  out << "global\n  nbthread " << cores() << "\n  maxconn " << maxconn << "\n\n"
      << "defaults\n  mode tcp\n  maxconn " << maxconn << "\n"
      << "  timeout connect 5s\n  timeout client 1h\n  timeout server 1h\n\nlisten relay\n  balance roundrobin\n";
  for (unsigned t = 1; t <= cores(); ++t) out << "  bind 127.0.0.1:" << port << " thread " << t << "\n";
  for (std::size_t i = 0; i < backends.size(); ++i) out << "  server b" << i << " 127.0.0.1:" << backends[i] << "\n";
  out.close();
  return bench::Spawn("haproxy", {o.haproxy, "-db", "-f", cfg.string()}, dir / "haproxy.log", port);
}

// Waits until the relay holds no more descriptors than `base` and a few: the relays
// of the last workload and their lingering closes are gone.
void waitSettled(pid_t pid, long base) {
  for (int i = 0; i < 2000 && bench::OpenDescriptors(pid) > base + 8; ++i) std::this_thread::sleep_for(10ms);
}

// The listen backlog the kernel gives the socket on `port` (the Send-Q ss shows for a
// listener), or nothing when ss cannot tell.
std::optional<long> backlogOf(unsigned short port) {
  const std::string command = fmt::format("ss -ltnH 'sport = :{}' 2>/dev/null", port);
  FILE* p = popen(command.c_str(), "r");
  if (!p) return std::nullopt;
  char line[512];
  std::optional<long> backlog;
  if (fgets(line, sizeof line, p)) {
    char state[64];
    long recvQ = 0;
    long sendQ = 0;
    if (std::sscanf(line, "%63s %ld %ld", state, &recvQ, &sendQ) == 3) backlog = sendQ;
  }
  pclose(p);
  return backlog;
}

long somaxconn() {
  std::ifstream in("/proc/sys/net/core/somaxconn");
  long v = 0;
  in >> v;
  return v;
}

// Rows in order, a value per column.
class Table {
 public:
  void set(const std::string& row, const std::string& column, std::string value) {
    if (std::find(rows_.begin(), rows_.end(), row) == rows_.end()) rows_.push_back(row);
    cells_[row][column] = std::move(value);
  }
  void print(const std::vector<std::string>& columns) const {
    std::printf("%-58s", "figure");
    for (const auto& c : columns) std::printf(" %14s", c.c_str());
    std::printf("\n");
    for (const auto& row : rows_) {
      std::printf("%-58s", row.c_str());
      for (const auto& c : columns) {
        const auto& cells = cells_.at(row);
        const auto found = cells.find(c);
        std::printf(" %14s", found == cells.end() ? "-" : found->second.c_str());
      }
      std::printf("\n");
    }
  }

 private:
  std::vector<std::string> rows_;
  std::map<std::string, std::map<std::string, std::string>> cells_;
};

std::string num(double v) {
  const double a = std::abs(v);
  if (a >= 1000) return fmt::format("{:.0f}", v);
  if (a >= 10) return fmt::format("{:.1f}", v);
  return fmt::format("{:.3f}", v);
}

double maxOf(const std::vector<double>& v) { return v.empty() ? 0 : *std::max_element(v.begin(), v.end()); }

void relays(const Options& o, const bench::Relay& r, long limit, Table& t) {
  const long base = bench::OpenDescriptors(r.pid);
  bench::RelayOptions ro = o.relay;
  ro.relays = std::min<std::size_t>(o.relays, static_cast<std::size_t>((limit - base - kDescriptorMargin) / 2));
  std::fprintf(stderr, "%s: %zu relays\n", r.name.c_str(), ro.relays);
  const auto f = bench::RunRelays(r, ro);
  waitSettled(r.pid, base);
  const auto& c = r.name;
  t.set("relays held (asked)", c, fmt::format("{} ({})", f.opened, ro.relays));
  t.set("relays not opened / lost / stalled", c, fmt::format("{} / {} / {}", f.notOpened, f.lost, f.stalled));
  t.set("descriptors per relay", c, num(f.descriptorsPerRelay));
  t.set("RSS per relay, idle, B", c, num(f.idleRssBytesPerRelay));
  t.set("RSS per relay, bursting, B", c, num(f.busyRssBytesPerRelay));
  t.set("  bursting / idle (goal <= 1.10x)", c,
        f.idleRssBytesPerRelay > 0 ? fmt::format("{:.2f}x", f.busyRssBytesPerRelay / f.idleRssBytesPerRelay) : "-");
  t.set(fmt::format("bursts/s (64 B every {} ms each)", ro.period.count()), c, num(f.burstsPerSecond));
  t.set("burst round trip p99, us", c, num(f.burstP99Micros));
  t.set("relay CPU under bursts, user / kernel, ms/s", c,
        fmt::format("{:.1f} / {:.1f}", f.cpuPerSecond.user * 1e3, f.cpuPerSecond.system * 1e3));
  t.set(fmt::format("64 B round trip p99, us, {} open", ro.few), c, num(f.p99FewMicros));
  t.set("64 B round trip p99, us, all open", c, num(f.p99ManyMicros));
  t.set("  all open / few open (goal <= 2x)", c,
        f.p99FewMicros > 0 ? fmt::format("{:.2f}x", f.p99ManyMicros / f.p99FewMicros) : "-");
  if (r.adminPort != 0) {
    t.set("GET /api/overview p50 / max, ms (goal <= 100)", c,
          fmt::format("{:.1f} / {:.1f}", bench::Percentile(f.overviewMillis, 0.5), maxOf(f.overviewMillis)));
    t.set("GET /metrics p50 / max, ms (goal <= 100)", c,
          fmt::format("{:.1f} / {:.1f}", bench::Percentile(f.metricsMillis, 0.5), maxOf(f.metricsMillis)));
    if (f.adminFailures) t.set("admin requests failed", c, std::to_string(f.adminFailures));
  }
  const double perRelay = f.opened ? static_cast<double>(kExtrapolated) / static_cast<double>(f.opened) : 0;
  t.set("extrapolated to 100,000 relays: RSS, MiB", c,
        num((static_cast<double>(f.baseRssKiB) * 1024 + f.busyRssBytesPerRelay * kExtrapolated) / (1 << 20)));
  t.set("extrapolated to 100,000 relays: CPU for the bursts, cores", c, num(f.cpuPerSecond.total() * perRelay));
  t.set("extrapolated to 100,000 relays: descriptors", c, num(f.descriptorsPerRelay * kExtrapolated));
}

void storm(const Options& o, const bench::Relay& r, bench::BackendTally& tally, Table& t) {
  const long base = bench::OpenDescriptors(r.pid);
  std::fprintf(stderr, "%s: storm of %zu\n", r.name.c_str(), o.storm);
  const auto f = bench::RunStorm(r, tally, o.storm, 1000ms);
  waitSettled(r.pid, base);
  const auto& c = r.name;
  t.set("storm: players (connects spread over, s)", c, fmt::format("{} ({:.2f})", f.players, f.spreadSeconds));
  t.set("storm: relayed / refused / unanswered / lost", c,
        fmt::format("{} / {} / {} / {}", f.answered, f.refused, f.unanswered, f.lostWhileHeld));
  t.set("storm: connect to backend handshake p50 / p99, ms", c,
        fmt::format("{:.2f} / {:.2f}", f.seenP50Micros / 1e3, f.seenP99Micros / 1e3));
  t.set("storm: connect to backend handshake max, ms", c, num(f.seenMaxMicros / 1e3));
  t.set("storm: kernel ListenOverflows / ListenDrops", c, fmt::format("{} / {}", f.listenOverflows, f.listenDrops));
  if (const auto b = backlogOf(r.endpoint.port())) t.set("listen backlog (ss Send-Q)", c, std::to_string(*b));
}

void pings(const Options& o, const bench::Relay& r, bench::BackendProcess& backends, Table& t) {
  std::fprintf(stderr, "%s: pings from %zu clients\n", r.name.c_str(), o.pings);
  const auto cached =
      bench::RunPings(r.endpoint, r.hosts[0], backends.tally(), bench::Exchange::Status, o.pings, o.pingWindow);
  waitSettled(r.pid, bench::OpenDescriptors(r.pid));
  const tcp::endpoint closing(boost::asio::ip::address_v4::loopback(), backends.closingPort());
  const auto bare =
      bench::RunPings(closing, r.hosts[0], backends.tally(), bench::Exchange::Bare, o.pings, o.pingWindow);
  // The same exchange answered by a backend itself: what the machine and these clients
  // do for it without a relay between.
  const tcp::endpoint backend(boost::asio::ip::address_v4::loopback(), backends.gamePorts()[0]);
  const auto direct =
      bench::RunPings(backend, r.hosts[0], backends.tally(), bench::Exchange::Status, o.pings, o.pingWindow);
  t.set("pings/s from the cache", r.name, num(cached.perSecond));
  t.set("bare connect-and-close/s (no relay)", r.name, num(bare.perSecond));
  t.set("  pings / bare", r.name, bare.perSecond > 0 ? fmt::format("{:.2f}x", cached.perSecond / bare.perSecond) : "-");
  t.set("pings/s answered by a backend itself (no relay)", r.name, num(direct.perSecond));
  t.set("ping p50 / p99, ms", r.name, fmt::format("{:.2f} / {:.2f}", cached.p50Micros / 1e3, cached.p99Micros / 1e3));
  t.set("backend's own ping p50 / p99, ms", r.name,
        fmt::format("{:.2f} / {:.2f}", direct.p50Micros / 1e3, direct.p99Micros / 1e3));
  t.set("bare p50 / p99, ms", r.name, fmt::format("{:.2f} / {:.2f}", bare.p50Micros / 1e3, bare.p99Micros / 1e3));
  t.set("ping failures / backend connections during pings", r.name,
        fmt::format("{} / {}", cached.failures, cached.backendConnections));
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  const long limit = raiseFileLimit();
  const Options o = parse(argc, argv);
  // Forked before any thread starts.
  auto backends = bench::BackendProcess::Start(kBackendPorts);
  if (!backends) {
    std::fprintf(stderr, "the backends did not start\n");
    return 1;
  }
  const auto dir = fs::temp_directory_path() / fmt::format("corvane-bench-scale-{}", getpid());
  fs::create_directories(dir);
  const auto loopback = boost::asio::ip::address_v4::loopback();
  std::vector<std::string> hosts;
  for (std::size_t i = 0; i < kBackendPorts; ++i) hosts.push_back(hostFor(i));

  std::vector<bench::Child> children;
  std::vector<bench::Relay> targets;
  if (o.only.empty() || o.only == "corvane") {
    const auto port = bench::FreePort();
    const auto adminPort = bench::FreePort();
    auto child = startCorvane(o, dir, port, adminPort, backends->gamePorts());
    if (!child) {
      std::fprintf(stderr, "corvane did not start; see %s\n", dir.c_str());
      return 1;
    }
    targets.push_back({"corvane", tcp::endpoint(loopback, port), child->pid(), hosts, adminPort, kToken});
    children.push_back(std::move(*child));
    // The probes have put every backend's status in the cache.
    for (int i = 0; i < 500 && backends->tally().statusAnswers < kBackendPorts; ++i) std::this_thread::sleep_for(10ms);
  }
  if (o.only.empty() || o.only == "haproxy") {
    const auto port = bench::FreePort();
    auto child = startHaproxy(o, dir, port, backends->gamePorts(), std::min<long>(o.relays + 100, limit / 2 - 50));
    if (child) {
      targets.push_back({"haproxy", tcp::endpoint(loopback, port), child->pid(), hosts, 0, ""});
      children.push_back(std::move(*child));
    } else {
      std::fprintf(stderr, "haproxy did not start (see %s); skipped\n", dir.c_str());
    }
  }

  // Workload by workload, each relay in turn, so that a change in the shared machine's
  // load falls on both sides of a comparison alike.
  Table table;
  const auto wanted = [&](const char* w) { return o.workload.empty() || o.workload == w; };
  for (const auto& r : targets) {
    if (wanted("relays")) relays(o, r, limit, table);
  }
  for (const auto& r : targets) {
    if (wanted("storm")) storm(o, r, backends->tally(), table);
  }
  for (const auto& r : targets) {
    // Only Corvane answers pings itself; HAProxy would pass each one to a backend.
    if (wanted("pings") && r.name == "corvane") pings(o, r, *backends, table);
  }

  std::vector<std::string> columns;
  for (const auto& r : targets) columns.push_back(r.name);
  std::printf("scale benchmark: %u cores, open-file limit %ld per process, %zu loopback source addresses\n", cores(),
              limit, std::size_t{32 * 254});
  std::printf("listen backlog: corvane asks %d (SOMAXCONN), net.core.somaxconn is %ld, so the kernel gives %ld\n",
              SOMAXCONN, somaxconn(), std::min<long>(SOMAXCONN, somaxconn()));
  table.print(columns);
  std::printf("extrapolated lines: base RSS plus the measured per-relay figures times 100,000, not measured\n");
  children.clear();
  fs::remove_all(dir);
  return 0;
}
