#include "health/probe.hpp"

#include <utility>

#include "net/dial.hpp"
#include "net/shutdown.hpp"
#include "protocol/protocol.hpp"
#include "protocol/stream.hpp"

namespace corvane::health {

boost::asio::awaitable<ProbeResult> Probe(net::ShutdownSignal& shutdown, const config::Server& server,
                                          std::chrono::steady_clock::duration timeout, MonoClock now) {
  ProbeResult last;
  for (const std::string& address : server.Addresses) {
    const auto start = now();
    auto conn = co_await net::Dial(address, timeout, &shutdown);
    if (!conn) {
      last = ProbeResult{{}, {}, conn.error()};
      continue;
    }

    const auto target = protocol::SplitBackendAddress(address);
    auto status = co_await protocol::QueryStatus(*conn, target.host, target.port, timeout);
    boost::system::error_code ignored;
    conn->close(ignored);

    if (status) co_return ProbeResult{std::move(*status), now() - start, {}};
    last = ProbeResult{{}, {}, status.error()};
  }
  co_return last;
}

}  // namespace corvane::health
