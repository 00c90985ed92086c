// Relay benchmark: the same load, in one run, straight to a backend (the physical limit
// of this machine's loopback), through HAProxy (forced splice, and plain) and through
// Corvane, in an order that rotates every round; medians and ratios at the end.
//
// nginx's stream module joins for the connection cycles alone.
//
//   bench_relay [--rounds N] [--window-ms MS] [--idle N] [--corvane PATH] [--haproxy PATH]
//               [--nginx PATH] [--only corvane|haproxy|haproxy-splice|nginx]
//               [--workload cycles|throughput|stream-up|stream-down|pings|idle]
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "backend.hpp"
#include "load.hpp"
#include "proc.hpp"
#include "workload.hpp"

namespace bench = corvane::bench;
namespace fs = std::filesystem;
using boost::asio::ip::tcp;

namespace {

struct Options {
  int rounds = 5;
  int windowMs = 1500;
  std::size_t idle = 7000;  // two relay descriptors each (HAProxy wants 2.5), within a 20,000 limit
  std::string corvane = CORVANE_BINARY;
  std::string haproxy = "haproxy";
  std::string nginx = "nginx";
  std::string only;  // one target's name: measure just that one (and direct)
  // "cycles", "throughput", "stream-up", "stream-down" (one stream each), "pings" or "idle":
  // only those, for profiling
  std::string workload;
};

Options parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view flag = argv[i];
    const char* value = argv[i + 1];
    if (flag == "--rounds")
      o.rounds = std::max(1, std::atoi(value));
    else if (flag == "--window-ms")
      o.windowMs = std::max(200, std::atoi(value));
    else if (flag == "--idle")
      o.idle = static_cast<std::size_t>(std::max(64, std::atoi(value)));
    else if (flag == "--corvane")
      o.corvane = value;
    else if (flag == "--haproxy")
      o.haproxy = value;
    else if (flag == "--nginx")
      o.nginx = value;
    else if (flag == "--only")
      o.only = value;
    else if (flag == "--workload")
      o.workload = value;
  }
  return o;
}

// Raises the soft limit to the hard one, which needs no privilege. Processes started afterwards
// inherit it. If the limit can't be read or set, the run goes on with the old one.
void raiseFileLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) == 0) {
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
  }
}

// hardware_concurrency may return 0 when the number is unknown, and the HAProxy configuration
// needs at least one thread and one bind line.
unsigned cores() { return std::max(1u, std::thread::hardware_concurrency()); }

std::optional<bench::Child> startHaproxy(const Options& o, const fs::path& dir, bool splice, unsigned short port,
                                         unsigned short backendPort) {
  const std::string name = splice ? "haproxy-splice" : "haproxy";
  const fs::path cfg = dir / (name + ".cfg");
  std::ofstream out(cfg);
  // The 500 on top of the idle count leaves room for other connections: with the default of 7000
  // the limit is 7500. The long client and server timeouts keep idle connections from being
  // dropped during a measurement.
  out << "global\n  nbthread " << cores() << "\n  maxconn " << o.idle + 500 << "\n\n"
      << "defaults\n  mode tcp\n  maxconn " << o.idle + 500 << "\n"
      << "  timeout connect 5s\n  timeout client 1h\n  timeout server 1h\n";
  if (splice) out << "  option splice-request\n  option splice-response\n";
  out << "\nlisten relay\n";
  // One bind line per thread on the same port gives each thread a listening socket of its own, so
  // accepting is spread over the threads.
  for (unsigned t = 1; t <= cores(); ++t) out << "  bind 127.0.0.1:" << port << " thread " << t << "\n";
  out << "  server backend 127.0.0.1:" << backendPort << "\n";
  // Closing flushes the configuration to disk, which must happen before the process that reads it
  // is started.
  out.close();
  // With -db HAProxy stays in the foreground, so the process started here remains the one whose
  // CPU time and memory are read.
  return bench::Spawn(name, {o.haproxy, "-db", "-f", cfg.string()}, dir / (name + ".log"), port);
}

// nginx's stream module as a plain TCP relay: one worker process per core, each with a
// listening socket of its own (reuseport), as HAProxy has one per thread.
std::optional<bench::Child> startNginx(const Options& o, const fs::path& dir, unsigned short port,
                                       unsigned short backendPort) {
  const fs::path cfg = dir / "nginx.conf";
  const fs::path module = "/usr/lib/nginx/modules/ngx_stream_module.so";
  std::ofstream out(cfg);
  if (fs::exists(module)) out << "load_module " << module.string() << ";\n";
  out << "daemon off;\nworker_processes " << cores() << ";\nworker_rlimit_nofile 20000;\n"
      << "pid " << (dir / "nginx.pid").string() << ";\nerror_log " << (dir / "nginx.log").string() << " warn;\n"
      << "events {\n  worker_connections " << 2 * o.idle + 1000 << ";\n  multi_accept on;\n}\n"
      << "stream {\n  server {\n    listen 127.0.0.1:" << port << " reuseport;\n"
      << "    proxy_pass 127.0.0.1:" << backendPort << ";\n    proxy_timeout 1h;\n  }\n}\n";
  out.close();
  return bench::Spawn("nginx", {o.nginx, "-p", dir.string(), "-e", (dir / "nginx.log").string(), "-c", cfg.string()},
                      dir / "nginx.out", port);
}

// Corvane, or with `trusted` a second one that takes every loopback peer for a balancer
// and so expects a PROXY header on every connection.
std::optional<bench::Child> startCorvane(const Options& o, const fs::path& dir, unsigned short port,
                                         unsigned short backendPort, bool trusted = false) {
  const std::string name = trusted ? "corvane-pp" : "corvane";
  const fs::path cfg = dir / (name + ".json");
  // One probe at start puts the backend's status in the cache for the whole run.
  std::ofstream(cfg) << fmt::format(
      R"({{"bind": "127.0.0.1:{}", "probe_interval_secs": 3600, "servers": [{{"name": "bench", )"
      R"("domains": ["{}"], "addresses": ["127.0.0.1:{}"]}}]{}}})",
      port, bench::kHost, backendPort, trusted ? R"(, "trusted_proxies": ["127.0.0.0/8"])" : "");
  // The temporary stream above was destroyed at the end of its statement, so the configuration is
  // complete on disk by now.
  return bench::Spawn(name, {o.corvane, "-config", cfg.string(), "-env="}, dir / (name + ".log"), port);
}

// The PROXY v2 header a balancer puts in front of each player: 203.0.113.7:51234 to
// 198.51.100.10:25565.
const std::vector<std::uint8_t> kBalancerHeader = {
    0x0d, 0x0a, 0x0d, 0x0a, 0x00, 0x0d, 0x0a, 0x51, 0x55, 0x49, 0x54, 0x0a, 0x21, 0x11,
    0x00, 0x0c, 0xcb, 0x00, 0x71, 0x07, 0xc6, 0x33, 0x64, 0x0a, 0xc8, 0x22, 0x63, 0xdd,
};

// One column of the table. The pid is empty for the direct run, which turns off its CPU figures
// and the idle measurement.
struct Target {
  std::string name;
  tcp::endpoint endpoint;
  bench::RelayPid pid;
};

// Every figure of every round, by figure and target; medians at the end.
class Results {
 public:
  void add(const std::string& figure, const std::string& target, double value) {
    // Remembers the order in which figures first appear, since the map alone would list them
    // alphabetically.
    if (std::find(order_.begin(), order_.end(), figure) == order_.end()) order_.push_back(figure);
    values_[figure][target].push_back(value);
  }
  // Sorts a copy, so the stored values keep their round order. An even number averages the middle
  // two: 1, 2, 4 and 9 give (2 + 4) / 2 = 3. A figure the target never reported gives nothing
  // instead of zero, and is printed as a dash.
  std::optional<double> median(const std::string& figure, const std::string& target) const {
    const auto f = values_.find(figure);
    if (f == values_.end()) return std::nullopt;
    const auto t = f->second.find(target);
    if (t == f->second.end() || t->second.empty()) return std::nullopt;
    auto v = t->second;
    std::sort(v.begin(), v.end());
    return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
  }
  const std::vector<std::string>& figures() const { return order_; }

 private:
  std::vector<std::string> order_;
  std::map<std::string, std::map<std::string, std::vector<double>>> values_;
};

// Fewer decimals as the value grows: 1234.6 becomes 1235, 12.34 becomes 12.3 and 0.5678 becomes
// 0.568. The magnitude decides, so a negative value, as when memory shrank, is treated alike.
std::string cell(std::optional<double> v) {
  if (!v) return "-";
  const double a = std::abs(*v);
  if (a >= 1000) return fmt::format("{:.0f}", *v);
  if (a >= 10) return fmt::format("{:.1f}", *v);
  return fmt::format("{:.3f}", *v);
}

// How to read it depends on the figure: above 1 is better for a rate and worse for a latency or a
// cost. A missing value or a zero divisor gives a dash.
std::string ratio(std::optional<double> a, std::optional<double> b) {
  if (!a || !b || *b == 0) return "-";
  return fmt::format("{:.2f}x", *a / *b);
}

// Server-list pings: Corvane answers from its cache; the backend itself (direct) gives
// the machine's rate for the same connect, exchange and close.
void measurePings(bench::Load& load, const Target& t, Results& r) {
  if (t.name != "corvane" && t.name != "direct") return;
  const auto s = load.statusPings(t.endpoint, 64);
  r.add("cached status pings/s", t.name, s.perSecond);
  // For the direct target this would only repeat its own pings, as each of them connects to the
  // backend.
  if (t.name == "corvane") r.add("backend conns during pings", t.name, static_cast<double>(s.backendConnections));
}

void measureIdle(bench::Load& load, const Target& t, const Options& o, bool firstRound, Results& r) {
  // Only on first sight: later rounds would reuse memory the relay's allocator kept
  // from the first and show almost nothing.
  if (!t.pid || !firstRound) return;
  const auto idle = load.idle(t.endpoint, *t.pid, o.idle);
  r.add("idle relay RSS B/conn", t.name, idle.rssBytesPerConnection);
  r.add("idle relay PSS B/conn", t.name, idle.pssBytesPerConnection);
  r.add("idle relay fds/conn", t.name, idle.descriptorsPerConnection);
  // Reported only when some failed to open. The openers never hold more than they were asked for,
  // so the unsigned subtraction can't wrap.
  if (idle.connections != o.idle)
    r.add("idle conns not opened", t.name, static_cast<double>(o.idle - idle.connections));
}

// The relay's CPU per cycle, with its user-space and kernel parts on lines of their own.
void addCycleCPU(const bench::Cycles& c, const Target& t, Results& r) {
  if (c.cpuMicrosPerCycle) r.add("cycle relay CPU us", t.name, *c.cpuMicrosPerCycle);
  if (c.userMicrosPerCycle) r.add("cycle relay user CPU us", t.name, *c.userMicrosPerCycle);
  if (c.systemMicrosPerCycle) r.add("cycle relay kernel CPU us", t.name, *c.systemMicrosPerCycle);
}

void measure(bench::Load& load, const Target& t, const Options& o, bool firstRound, Results& r) {
  using bench::Direction;
  const bool oneStream = o.workload == "stream-up" || o.workload == "stream-down";
  // The trusted instance runs the connection cycles only, each behind a header; nginx
  // runs them plain.
  if (t.name == "corvane-pp" || t.name == "nginx") {
    if (o.workload == "throughput" || oneStream) return;
    if (!o.workload.empty() && o.workload != "cycles") return;
    const auto c =
        load.cycles(t.endpoint, t.pid, 128, t.name == "nginx" ? std::vector<std::uint8_t>{} : kBalancerHeader);
    r.add("cycles/s (128 in flight)", t.name, c.perSecond);
    r.add("cycle p99 us", t.name, c.p99Micros);
    addCycleCPU(c, t, r);
    if (c.failures) r.add("cycle failures", t.name, static_cast<double>(c.failures));
    return;
  }
  if (o.workload == "cycles") {
    const auto c = load.cycles(t.endpoint, t.pid, 128);
    r.add("cycles/s (128 in flight)", t.name, c.perSecond);
    r.add("cycle p99 us", t.name, c.p99Micros);
    addCycleCPU(c, t, r);
    return;
  }
  if (o.workload == "pings") return measurePings(load, t, r);
  if (o.workload == "idle") return measureIdle(load, t, o, firstRound, r);
  const auto throughput = [&](const char* label, Direction d, std::size_t streams) {
    const auto m = load.throughput(t.endpoint, t.pid, d, streams);
    r.add(fmt::format("{} GB/s", label), t.name, m.gbPerSecond);
    if (m.cpuSecondsPerGb) r.add(fmt::format("{} relay CPU s/GB", label), t.name, *m.cpuSecondsPerGb);
  };
  if (o.workload != "stream-down") throughput("1 stream up", Direction::Upload, 1);
  if (o.workload != "stream-up") throughput("1 stream down", Direction::Download, 1);
  if (oneStream) return;
  throughput("16 streams up", Direction::Upload, 16);
  throughput("16 streams down", Direction::Download, 16);
  if (o.workload == "throughput") return;

  const auto c = load.cycles(t.endpoint, t.pid, 128);
  r.add("cycles/s (128 in flight)", t.name, c.perSecond);
  r.add("cycle p50 us", t.name, c.p50Micros);
  r.add("cycle p99 us", t.name, c.p99Micros);
  addCycleCPU(c, t, r);
  if (c.failures) r.add("cycle failures", t.name, static_cast<double>(c.failures));

  const auto p = load.pingPong(t.endpoint);
  r.add("ping-pong 64 B p50 us", t.name, p.p50Micros);
  r.add("ping-pong 64 B p99 us", t.name, p.p99Micros);

  measurePings(load, t, r);
  measureIdle(load, t, o, firstRound, r);
}

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  raiseFileLimit();
  const Options o = parse(argc, argv);

  bench::Backend backend(6);
  const auto dir = fs::temp_directory_path() / fmt::format("corvane-bench-{}", getpid());
  fs::create_directories(dir);

  std::vector<bench::Child> children;
  std::vector<Target> targets{{"direct", backend.endpoint(), std::nullopt}};
  const auto loopback = boost::asio::ip::address_v4::loopback();
  for (const bool splice : {true, false}) {
    const auto port = bench::FreePort();
    auto child = startHaproxy(o, dir, splice, port, backend.endpoint().port());
    if (!child) {
      std::fprintf(stderr, "%s did not start (see %s); skipped\n", splice ? "haproxy-splice" : "haproxy", dir.c_str());
      continue;
    }
    targets.push_back({child->name(), tcp::endpoint(loopback, port), child->pid()});
    children.push_back(std::move(*child));
  }
  {
    const auto port = bench::FreePort();
    auto child = startNginx(o, dir, port, backend.endpoint().port());
    if (child) {
      targets.push_back({child->name(), tcp::endpoint(loopback, port), child->pid()});
      children.push_back(std::move(*child));
    } else {
      std::fprintf(stderr, "nginx did not start (see %s); skipped\n", dir.c_str());
    }
  }
  for (const bool trusted : {false, true}) {
    const auto port = bench::FreePort();
    auto child = startCorvane(o, dir, port, backend.endpoint().port(), trusted);
    if (!child) {
      std::fprintf(stderr, "corvane did not start; see %s\n", dir.c_str());
      return 1;
    }
    targets.push_back({child->name(), tcp::endpoint(loopback, port), child->pid()});
    children.push_back(std::move(*child));
  }
  // The health probe has put the backend's status in Corvane's cache.
  for (int i = 0; i < 500 && backend.statusExchanges() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }

  bench::LoadOptions loadOptions;
  loadOptions.window = std::chrono::milliseconds(o.windowMs);
  bench::Load load(backend, loadOptions);
  Results results;
  for (int round = 0; round < o.rounds; ++round) {
    for (std::size_t k = 0; k < targets.size(); ++k) {
      const Target& t = targets[(k + static_cast<std::size_t>(round)) % targets.size()];
      const bool wanted = t.name == o.only || t.name == "direct" || (o.only == "corvane" && t.name == "corvane-pp");
      if (!o.only.empty() && !wanted) continue;
      std::fprintf(stderr, "round %d/%d: %s\n", round + 1, o.rounds, t.name.c_str());
      measure(load, t, o, round == 0, results);
    }
  }

  std::printf("relay benchmark: %u cores, %d rounds, medians; ratios are corvane over haproxy and nginx\n", cores(),
              o.rounds);
  std::vector<std::string> columns;
  for (const auto& t : targets) columns.push_back(t.name);
  std::printf("%-30s", "figure");
  for (const auto& c : columns) std::printf(" %14s", c.c_str());
  std::printf(" %10s %10s %10s\n", "/splice", "/plain", "/nginx");
  for (const auto& figure : results.figures()) {
    std::printf("%-30s", figure.c_str());
    for (const auto& c : columns) std::printf(" %14s", cell(results.median(figure, c)).c_str());
    const auto mine = results.median(figure, "corvane");
    std::printf(" %10s %10s %10s\n", ratio(mine, results.median(figure, "haproxy-splice")).c_str(),
                ratio(mine, results.median(figure, "haproxy")).c_str(),
                ratio(mine, results.median(figure, "nginx")).c_str());
  }
  // What a trusted balancer's header costs, against the plain run.
  for (const char* figure : {"cycles/s (128 in flight)", "cycle relay CPU us"}) {
    std::printf("PROXY v2 header from a trusted balancer, %s: %s of plain corvane\n", figure,
                ratio(results.median(figure, "corvane-pp"), results.median(figure, "corvane")).c_str());
  }
  children.clear();
  fs::remove_all(dir);
  return 0;
}
