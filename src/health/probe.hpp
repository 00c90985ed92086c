// The status probe of one backend server.
#pragma once

#include <chrono>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "config/config.hpp"
#include "core/result.hpp"
#include "health/clock.hpp"
#include "protocol/protocol.hpp"

namespace corvane::net {
class ShutdownSignal;
}

namespace corvane::health {

struct ProbeResult {
  std::string status;  // the server's status JSON text; empty on failure
  // The successful attempt from the start of its dial to its close; zero on failure.
  std::chrono::steady_clock::duration latency{};
  Status err;
};

// Runs a server-list status query against the server's addresses in order, each
// connection opened with a PROXY v2 LOCAL header when the server has
// send_proxy_protocol, on the
// calling coroutine's executor, and gives the first success; when every address fails,
// the error of the last one. Each dial is bounded by timeout and abandoned at once when
// shutdown fires; each status exchange gets the same timeout again. `now` measures the
// latency. The handshake announces protocolVersion. server and shutdown must outlive the
// call. Never throws but for allocation failure.
boost::asio::awaitable<ProbeResult> Probe(net::ShutdownSignal& shutdown, const config::Server& server,
                                          std::chrono::steady_clock::duration timeout, MonoClock now = SteadyNow,
                                          std::int32_t protocolVersion = protocol::kProbeProtocolVersion);

}  // namespace corvane::health
