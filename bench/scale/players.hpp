// The players of the scale workloads: event-driven clients on a few threads of this
// process, each bound to one of thousands of loopback source addresses (127.1.0.0/16)
// before it connects, so that neither the 4-tuple space nor a relay's per-address
// limits bound a run. What the relay under test costs is read from /proc.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "proc.hpp"
#include "workload.hpp"

namespace corvane::bench {

struct BackendTally;

// A relay under test, and the names that route to each backend port (one per port, in
// the order of the backend's ports; a relay that does not route by name balances).
struct Relay {
  std::string name;
  boost::asio::ip::tcp::endpoint endpoint;
  pid_t pid = 0;
  std::vector<std::string> hosts;
  unsigned short adminPort = 0;  // 0: no admin server
  std::string adminToken;
};

struct RelayOptions {
  std::size_t relays = 9900;
  std::size_t few = 100;                    // relays left open for the comparison round trip
  std::chrono::milliseconds period{3000};   // between two bursts of one relay
  std::chrono::milliseconds window{10000};  // the bursts alone: memory, CPU, admin answers
  std::chrono::milliseconds probeWindow{3000};
};

struct RelayFigures {
  std::size_t opened = 0;
  std::size_t notOpened = 0;
  std::size_t lost = 0;     // ended by an error or the far end while held
  std::size_t stalled = 0;  // a burst without its echo after a second
  long baseRssKiB = 0;      // the relay's RSS before the first relay opened
  double idleRssBytesPerRelay = 0;
  double busyRssBytesPerRelay = 0;  // after the bursts' window, from the same base
  double descriptorsPerRelay = 0;
  double burstsPerSecond = 0;
  double burstP99Micros = 0;
  CpuTime cpuPerSecond;  // the relay's CPU seconds per second of the bursts' window
  // 64-byte round trips on one more relay, all open (the median of the p99s of six
  // slices of the window), and the same with `few` open
  double p99ManyMicros = 0;
  double p99FewMicros = 0;
  std::vector<double> overviewMillis;
  std::vector<double> metricsMillis;
  std::size_t adminFailures = 0;
};

// Opens `relays` relays (and one more for the round trips), then runs the windows: idle,
// bursts of 64 bytes every `period` on each relay, bursts with back-to-back round trips
// on the extra relay, and the same once all but `few` have closed.
RelayFigures RunRelays(const Relay& relay, const RelayOptions& options);

struct StormFigures {
  std::size_t players = 0;
  std::size_t answered = 0;    // the backend's answer came back through the relay
  std::size_t refused = 0;     // the connect or the exchange failed
  std::size_t unanswered = 0;  // nothing came back within the deadline
  std::size_t lostWhileHeld = 0;
  double seenP50Micros = 0;  // connect to the backend seeing the handshake
  double seenP99Micros = 0;
  double seenMaxMicros = 0;
  double spreadSeconds = 0;  // from the first connect to the last
  long listenOverflows = 0;  // the kernel's TcpExt counters over the storm, machine-wide
  long listenDrops = 0;
};

// `players` players connect evenly spread over `spread`, each sending its handshake,
// and stay connected until every one is answered or has failed.
StormFigures RunStorm(const Relay& relay, BackendTally& tally, std::size_t players, std::chrono::milliseconds spread);

enum class Exchange {
  Status,  // handshake with next state 1, status request, ping; both answers read
  Bare,    // connect, wait for the far end's close, close
};

struct PingFigures {
  double perSecond = 0;
  double p50Micros = 0;
  double p99Micros = 0;
  std::size_t failures = 0;
  std::uint64_t backendConnections = 0;  // accepted on the game ports during the window
};

// `clients` clients each repeating `exchange` on fresh connections for the window.
PingFigures RunPings(const boost::asio::ip::tcp::endpoint& target, const std::string& host, BackendTally& tally,
                     Exchange exchange, std::size_t clients, std::chrono::milliseconds window);

}  // namespace corvane::bench
