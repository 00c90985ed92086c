// Status answers per game protocol version, for backends that answer each client in the
// client's own version (common on networks that take several game versions). The
// probe's record announces one version, so through it a client of another version would
// see such a server as incompatible although it could join.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>

#include "config/config.hpp"
#include "core/mutex.hpp"
#include "core/result.hpp"
#include "health/clock.hpp"
#include "net/shutdown.hpp"
#include "protocol/protocol.hpp"

namespace corvane::health {

// What VersionStatus keeps and asks at most.
struct VersionStatusLimits {
  std::size_t versionsPerServer = 16;       // the least recently asked goes first
  std::size_t newVersionsPerInterval = 16;  // per server and probe interval
  std::size_t textBytes = 16u << 20;        // all servers' kept status texts together
};

// Safe for use from any number of threads. Bounded, since the versions come from
// players: a few answers kept per server, a few new versions asked of it per probe
// interval, one query to it at a time, and a cap on all the text kept.
class VersionStatus {
 public:
  using Limits = VersionStatusLimits;
  // One status query of the server announcing protocolVersion, within timeout: the
  // status JSON text, or why there is none.
  using QueryFn = std::function<boost::asio::awaitable<Result<std::string>>(
      const config::Server& server, std::int32_t protocolVersion, std::chrono::steady_clock::duration timeout)>;

  // query is Probe with the version announced unless a test gives another.
  explicit VersionStatus(QueryFn query = {}, MonoClock now = SteadyNow, Limits limits = {});
  VersionStatus(const VersionStatus&) = delete;
  VersionStatus& operator=(const VersionStatus&) = delete;

  // The status response frame for a ping announcing protocolVersion to server: the
  // answer kept for that version while it is no older than three probe intervals, else
  // the answer of a query made now, bounded by queryTimeout, when the limits let one go.
  // Pings of the same version arriving meanwhile wait for that query until `due`. null
  // when there is no answer in time (no query allowed, another version's query under way,
  // the query failed, or failed less than a probe interval ago, or `due` passed): the
  // caller then answers as it would without these records. Runs the query on the calling
  // coroutine's executor; server must outlive the call.
  boost::asio::awaitable<std::shared_ptr<const protocol::Bytes>> Answer(
      const config::Server& server, std::int32_t protocolVersion, std::chrono::steady_clock::duration probeInterval,
      std::chrono::steady_clock::duration queryTimeout, std::chrono::steady_clock::time_point due);

  // Forgets every server whose name is not in names (a configuration change).
  void KeepOnly(const std::vector<std::string>& names);

  // The status text bytes kept, over all servers.
  std::size_t keptTextBytes() const;

 private:
  using Clock = std::chrono::steady_clock;
  struct Kept {
    std::shared_ptr<const protocol::Bytes> frame;  // null: the last query failed
    Clock::time_point fetched;
    Clock::time_point asked;
    std::size_t textBytes = 0;
  };
  // The query under way for one server, and the pings waiting for it; its members are
  // read and written under mu_.
  struct InFlight {
    std::int32_t version = 0;
    bool done = false;
    std::shared_ptr<const protocol::Bytes> frame;
    std::vector<std::shared_ptr<boost::asio::steady_timer>> waiters;
  };
  struct PerServer {
    std::map<std::int32_t, Kept> versions;
    std::shared_ptr<InFlight> inFlight;
    Clock::time_point budgetSince{};
    std::size_t newVersionsAsked = 0;
  };

  // What a ping does: takes the kept answer (frame), waits for the query under way
  // (inFlight and wake), makes the query (inFlight alone), or goes without (neither).
  struct Step {
    std::shared_ptr<const protocol::Bytes> frame;
    std::shared_ptr<InFlight> inFlight;
    std::shared_ptr<boost::asio::steady_timer> wake;
  };
  Step decide(const std::string& name, std::int32_t version, Clock::duration probeInterval,
              boost::asio::any_io_executor waiter, Clock::time_point due);
  // Takes the query's outcome in, wakes the pings that waited for it and gives its frame.
  std::shared_ptr<const protocol::Bytes> settle(const std::string& name, InFlight& query,
                                                const Result<std::string>& text);
  void keep(PerServer& record, std::int32_t version, Kept kept) REQUIRES(mu_);
  void forget(PerServer& record, std::map<std::int32_t, Kept>::iterator at) REQUIRES(mu_);

  QueryFn query_;
  MonoClock now_;
  Limits limits_;
  net::ShutdownSignal never_;  // the queries' own time limit ends them
  mutable core::Mutex mu_;
  std::map<std::string, PerServer, std::less<>> servers_ GUARDED_BY(mu_);
  std::size_t textBytes_ GUARDED_BY(mu_) = 0;
};

}  // namespace corvane::health
