// The load tool: event-driven clients on a few threads of their own, and bulk streams on
// a blocking thread each, one workload at a time against one target (the backend itself
// or a relay in front of it). The relay's CPU time is read from /proc around the
// measured window, never the tool's own.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

namespace corvane::bench {

class Backend;

struct LoadOptions {
  std::size_t threads = 6;
  std::chrono::milliseconds warmup{300};
  std::chrono::milliseconds window{1500};
};

// The process whose CPU time is charged to the workload; none for the direct runs.
using RelayPid = std::optional<pid_t>;

enum class Direction { Upload, Download };

struct Throughput {
  double gbPerSecond = 0;
  std::optional<double> cpuSecondsPerGb;
};

struct Cycles {
  double perSecond = 0;
  double p50Micros = 0;
  double p99Micros = 0;
  std::optional<double> cpuMicrosPerCycle;     // user and kernel
  std::optional<double> userMicrosPerCycle;    // utime alone
  std::optional<double> systemMicrosPerCycle;  // stime alone
  std::size_t failures = 0;
};

struct Latency {
  double p50Micros = 0;
  double p99Micros = 0;
};

struct StatusRate {
  double perSecond = 0;
  std::uint64_t backendConnections = 0;  // accepted by the backend during the window
  std::size_t failures = 0;
};

struct IdleMemory {
  std::size_t connections = 0;  // held open at the second reading
  double rssBytesPerConnection = 0;
  double pssBytesPerConnection = 0;
  double descriptorsPerConnection = 0;
};

class Load {
 public:
  Load(Backend& backend, LoadOptions options) : backend_(backend), options_(options) {}

  // `streams` connections each moving bytes one way as fast as the path takes them.
  Throughput throughput(const boost::asio::ip::tcp::endpoint& target, RelayPid relay, Direction direction,
                        std::size_t streams);
  // `inFlight` clients each repeating: connect, handshake and 32 bytes (after `prefix`,
  // in the same write, when it is not empty), read the 32-byte echo, close.
  Cycles cycles(const boost::asio::ip::tcp::endpoint& target, RelayPid relay, std::size_t inFlight,
                const std::vector<std::uint8_t>& prefix = {});
  // 64-byte round trips on one connection.
  Latency pingPong(const boost::asio::ip::tcp::endpoint& target);
  // Whole server-list exchanges (handshake, status request, ping) on fresh connections.
  StatusRate statusPings(const boost::asio::ip::tcp::endpoint& target, std::size_t inFlight);
  // Opens `count` echo relays, checks each carries bytes, and compares the relay's
  // memory before and after. Closes them all before returning.
  IdleMemory idle(const boost::asio::ip::tcp::endpoint& target, pid_t relay, std::size_t count);

 private:
  Backend& backend_;
  LoadOptions options_;
};

}  // namespace corvane::bench
