// The accept loop where accept4(2) is not at hand: Asio's accept, which hands the new
// socket straight to the worker's context.
#include <algorithm>
#include <chrono>

#include <boost/asio/co_spawn.hpp>

#include "logging/log.hpp"
#include "net/accept_policy.hpp"
#include "net/io_pool.hpp"
#include "net/shutdown.hpp"
#include "net/socket.hpp"
#include "proxy/proxy.hpp"

namespace corvane::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

asio::awaitable<Status> Proxy::acceptLoop(net::ShutdownSignal& shutdown, tcp::acceptor& acceptor,
                                          net::IoPool* workers) {
  auto backoff = 5ms;
  for (;;) {
    tcp::endpoint remote;  // from accept itself: no getpeername per connection
    // Chosen before the co_await: g++ 12 miscompiles a conditional inside one.
    asio::any_io_executor target = acceptor.get_executor();
    if (workers != nullptr) target = workers->next();
    auto [ec, player] = co_await acceptor.async_accept(target, remote, net::use_tuple);
    if (!ec) {
      backoff = 5ms;
      auto playerExecutor = player.get_executor();
      asio::co_spawn(playerExecutor, handle(std::move(player), remote), [this](std::exception_ptr failure) {
        if (failure) log_.error("connection handler failed", {{"err", DescribeException(failure)}});
      });
      continue;
    }
    if (shutdown.fired()) co_return Status{};
    switch (net::ClassifyAcceptError(ec)) {
      case net::AcceptAction::AcceptAgain:
        continue;
      case net::AcceptAction::Retry:
        // Out of descriptors or buffers: keep serving the players already here and try
        // again shortly instead of giving up the listener.
        if (acceptWarningDue()) log_.warn("accept failed, retrying", {{"err", ec}});
        if (co_await net::SleepUnlessShutdown(shutdown, backoff)) co_return Status{};
        backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1000ms);
        continue;
      case net::AcceptAction::Fail:
        break;
    }
    co_return Error("accept: " + ec.message(), ec);
  }
}

}  // namespace corvane::proxy
