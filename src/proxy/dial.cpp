// Backend connections: the server's addresses in order. An IP literal with a numeric
// port (the usual configuration) is connected straight away; a name is looked up first.
#include <string>

#include <boost/asio/this_coro.hpp>

#include "core/host_port.hpp"
#include "net/dial.hpp"
#include "net/loop.hpp"
#include "net/socket.hpp"
#include "proxy/dial.hpp"

namespace corvane::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

asio::awaitable<Result<net::Conn>> dialOne(net::Loop& loop, const BackendAddress& backend,
                                           std::chrono::steady_clock::duration timeout) {
  const std::string& address = backend.text;
  if (backend.literal) co_return co_await net::Connect(loop, address, *backend.literal, timeout);
  auto dialled = co_await net::Dial(address, timeout);
  if (!dialled) co_return dialled.error();
  net::SetNoDelay(*dialled);
  net::Conn conn = net::Conn::Adopt(loop, std::move(*dialled));
  if (!conn.isOpen()) co_return Error("dial tcp " + address + ": the socket could not be taken over");
  co_return std::move(conn);
}

}  // namespace

std::string offlineMessage(const config::Server& server) {
  if (!server.OfflineMOTD.empty()) return server.OfflineMOTD;
  return "\u00a7c" + server.Name + " is offline";
}

std::vector<BackendAddress> BackendAddresses(const std::vector<std::string>& addresses) {
  std::vector<BackendAddress> parsed;
  parsed.reserve(addresses.size());
  for (const std::string& address : addresses) {
    BackendAddress& backend = parsed.emplace_back(BackendAddress{address, std::nullopt});
    if (auto split = core::SplitHostPort(address)) backend.literal = net::LiteralEndpoint(split->host, split->port);
  }
  return parsed;
}

asio::awaitable<Result<net::Conn>> dialAny(const std::vector<std::string>& addresses,
                                           std::chrono::steady_clock::duration timeout) {
  const std::vector<BackendAddress> parsed = BackendAddresses(addresses);
  co_return co_await dialAny(std::span<const BackendAddress>(parsed), timeout);
}

asio::awaitable<Result<net::Conn>> dialAny(std::span<const BackendAddress> addresses,
                                           std::chrono::steady_clock::duration timeout) {
  // The relay runs on the worker's loop: the connection belongs there from the start.
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  net::Loop& loop = net::Loop::Of(executor);
  std::string joined;
  for (const BackendAddress& address : addresses) {
    Result<net::Conn> dialled = co_await dialOne(loop, address, timeout);
    if (dialled) co_return std::move(*dialled);
    if (!joined.empty()) joined += '\n';
    joined += dialled.error().text();
  }
  co_return Error(joined);
}

}  // namespace corvane::proxy
