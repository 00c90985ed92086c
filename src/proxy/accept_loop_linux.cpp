// The accept loop on Linux: every connection waiting is taken after one readiness wait
// with accept4(2), non-blocking from the start, and handed to a worker as a bare
// descriptor. The worker makes the socket, registers it with its own event loop and
// allocates the handler's frame, all on its own thread: Asio's accept would do the
// registration from the accepting thread, which contends with the worker for its
// loop's locks and its memory, and measured more than two futex calls and fourteen more
// system calls per connection cycle.

#include <boost/asio/post.hpp>

#include "logging/log.hpp"
#include "net/accept.hpp"
#include "net/accept_policy.hpp"
#include "net/address.hpp"
#include "net/io_pool.hpp"
#include "net/shutdown.hpp"
#include "net/socket.hpp"
#include "proxy/proxy.hpp"

namespace corvane::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<Status> Proxy::acceptLoop(net::ShutdownSignal& shutdown, tcp::acceptor& acceptor,
                                          net::IoPool* workers) {
  // At most a turn's worth of connections before the other work of this thread (the
  // admin API) gets its go.
  constexpr int kAcceptsPerTurn = 64;
  boost::system::error_code ec;
  acceptor.non_blocking(true, ec);
  if (ec) co_return Error("accept: " + ec.message(), ec);
  net::AcceptBackoff backoff;
  for (;;) {
    auto [waitError] = co_await acceptor.async_wait(tcp::acceptor::wait_read, net::use_tuple);
    if (shutdown.fired()) co_return Status{};
    if (waitError) co_return Error("accept: " + waitError.message(), waitError);
    for (int taken = 0; taken < kAcceptsPerTurn; ++taken) {
      net::Accepted accepted;
      ec = net::TryAccept(acceptor, accepted);
      if (!ec) {
        backoff.reset();
        handOff(accepted, workers != nullptr ? workers->next() : acceptor.get_executor());
        continue;
      }
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      if (shutdown.fired()) co_return Status{};
      const net::AcceptAction action = actOnAcceptError(ec);
      if (action == net::AcceptAction::Fail) co_return Error("accept: " + ec.message(), ec);
      if (action == net::AcceptAction::Retry) {
        if (co_await net::SleepUnlessShutdown(shutdown, backoff.next())) co_return Status{};
      }
    }
  }
}

void Proxy::handOff(const net::Accepted& accepted, const asio::any_io_executor& worker) {
  asio::post(worker, [this, accepted, worker] {
    auto player = net::AdoptAccepted(worker, accepted);
    if (!player) {
      log_.debug("accept failed", {{"remote", net::IpText(accepted.remote.address())}, {"err", player.error()}});
      return;
    }
    spawnHandler(std::move(*player), accepted.remote);
  });
}

}  // namespace corvane::proxy
