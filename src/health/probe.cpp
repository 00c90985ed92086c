#include "health/probe.hpp"

#include <utility>

#include <boost/asio/write.hpp>

#include "net/dial.hpp"
#include "net/shutdown.hpp"
#include "net/socket.hpp"
#include "protocol/protocol.hpp"
#include "protocol/proxy_header.hpp"
#include "protocol/stream.hpp"

namespace corvane::health {

boost::asio::awaitable<ProbeResult> Probe(net::ShutdownSignal& shutdown, const config::Server& server,
                                          std::chrono::steady_clock::duration timeout, MonoClock now,
                                          std::int32_t protocolVersion) {
  ProbeResult last;
  for (const std::string& address : server.Addresses) {
    const auto start = now();
    auto conn = co_await net::Dial(address, timeout, &shutdown);
    if (!conn) {
      last = ProbeResult{{}, {}, conn.error()};
      continue;
    }

    // A backend that expects the PROXY header on every connection refuses one without
    // it; a LOCAL header says the connection is the proxy's own, as a balancer's check.
    if (server.SendProxyProtocol) {
      static const std::vector<std::uint8_t> kLocal = protocol::proxyV2Header(std::nullopt, std::nullopt);
      auto [writeError, n] = co_await boost::asio::async_write(*conn, boost::asio::buffer(kLocal), net::use_tuple);
      if (writeError) {
        last = ProbeResult{{}, {}, Error("write: " + writeError.message(), writeError)};
        continue;
      }
    }
    const auto target = protocol::SplitBackendAddress(address);
    auto status = co_await protocol::QueryStatus(*conn, target.host, target.port, timeout, protocolVersion);
    boost::system::error_code ignored;
    conn->close(ignored);

    if (status) co_return ProbeResult{std::move(*status), now() - start, {}};
    last = ProbeResult{{}, {}, status.error()};
  }
  co_return last;
}

}  // namespace corvane::health
