// Backend connections: the server's addresses in order. An IP literal with a numeric
// port (the usual configuration) is connected straight away; a name is looked up first.
#include <string>

#include <boost/asio/this_coro.hpp>

#include "core/host_port.hpp"
#include "net/dial.hpp"
#include "net/socket.hpp"
#include "proxy/proxy.hpp"

namespace corvane::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

asio::awaitable<Result<BackendSocket>> dialOne(const std::string& address,
                                               std::chrono::steady_clock::duration timeout) {
  if (auto split = core::SplitHostPort(address)) {
    if (const auto endpoint = net::LiteralEndpoint(split->host, split->port)) {
      // Where the worker has an edge-triggered loop the relay will run on it: the socket
      // goes there from the start, instead of joining Asio's reactor first.
      const asio::any_io_executor executor = co_await asio::this_coro::executor;
      if (net::EdgeLoop* loop = net::EdgeLoop::Of(executor)) {
        auto onLoop = co_await net::ConnectOnLoop(*loop, address, *endpoint, timeout);
        if (!onLoop) co_return onLoop.error();
        co_return BackendSocket(std::move(*onLoop));
      }
      auto connected = co_await net::Connect(address, *endpoint, timeout);
      if (!connected) co_return connected.error();
      co_return BackendSocket(std::move(*connected));
    }
  }
  auto dialled = co_await net::Dial(address, timeout);
  if (!dialled) co_return dialled.error();
  net::SetNoDelay(*dialled);
  co_return BackendSocket(std::move(*dialled));
}

}  // namespace

asio::awaitable<Result<BackendSocket>> dialAny(const std::vector<std::string>& addresses,
                                               std::chrono::steady_clock::duration timeout) {
  std::string joined;
  for (const auto& address : addresses) {
    Result<BackendSocket> dialled = co_await dialOne(address, timeout);
    if (dialled) co_return std::move(*dialled);
    if (!joined.empty()) joined += '\n';
    joined += dialled.error().text();
  }
  co_return Error(joined);
}

}  // namespace corvane::proxy
