// Backend connections: the server's addresses in order. An IP literal with a numeric
// port (the usual configuration) is connected straight away; a name is looked up first.
#include <string>

#include "core/host_port.hpp"
#include "net/dial.hpp"
#include "net/socket.hpp"
#include "proxy/proxy.hpp"

namespace corvane::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

asio::awaitable<Result<tcp::socket>> dialOne(const std::string& address, std::chrono::steady_clock::duration timeout) {
  if (auto split = core::SplitHostPort(address)) {
    if (const auto endpoint = net::LiteralEndpoint(split->host, split->port)) {
      co_return co_await net::Connect(address, *endpoint, timeout);
    }
  }
  auto dialled = co_await net::Dial(address, timeout);
  if (dialled) net::SetNoDelay(*dialled);
  co_return dialled;
}

}  // namespace

asio::awaitable<Result<tcp::socket>> dialAny(const std::vector<std::string>& addresses,
                                             std::chrono::steady_clock::duration timeout) {
  std::string joined;
  for (const auto& address : addresses) {
    Result<tcp::socket> dialled = co_await dialOne(address, timeout);
    if (dialled) co_return std::move(*dialled);
    if (!joined.empty()) joined += '\n';
    joined += dialled.error().text();
  }
  co_return Error(joined);
}

}  // namespace corvane::proxy
