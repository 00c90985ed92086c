// The accept loop where accept4(2) is not at hand: Asio's accept, which hands the new
// socket straight to the worker's context.

#include "logging/log.hpp"
#include "net/accept_policy.hpp"
#include "net/conn.hpp"
#include "net/io_pool.hpp"
#include "net/loop.hpp"
#include "net/shutdown.hpp"
#include "net/socket.hpp"
#include "proxy/connections.hpp"

namespace corvane::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<Status> Connections::acceptLoop(net::ShutdownSignal& shutdown, tcp::acceptor& acceptor,
                                                net::IoPool& workers) {
  net::AcceptBackoff backoff;
  for (;;) {
    tcp::endpoint remote;  // from accept itself: no getpeername per connection
    const asio::any_io_executor target = workers.next();
    auto [ec, player] = co_await acceptor.async_accept(target, remote, net::use_tuple);
    if (!ec) {
      backoff.reset();
      // Counted from the accept, for a graceful stop; the handler takes the count over.
      stats_.open.fetch_add(1, std::memory_order_relaxed);
      spawnHandler(net::Conn::Adopt(net::Loop::Of(target), std::move(player)), remote);
      continue;
    }
    if (shutdown.fired()) co_return Status{};
    const net::AcceptAction action = actOnAcceptError(ec);
    if (action == net::AcceptAction::Fail) co_return Error("accept: " + ec.message(), ec);
    if (action == net::AcceptAction::Retry) {
      if (co_await net::SleepUnlessShutdown(shutdown, backoff.next())) co_return Status{};
    }
  }
}

}  // namespace corvane::proxy
