// The accept loop. The players' port is one listening socket, bound once and without
// SO_REUSEPORT, so a second bind of it by any socket fails with "address in use". The
// caller's thread accepts and hands each connection, as a bare descriptor, to the next
// worker, whose thread makes it a socket and handles it from then on. (Letting every worker wait on the one socket
// instead wakes them all for each connection, and measured a quarter more CPU per connection; separate SO_REUSEPORT
// sockets would open the port to any other socket of the same user.)
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <limits>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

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
using namespace std::chrono_literals;

namespace {

// The "accept failed, retrying" warning goes out at most once a second for the whole
// process, however many loops meet the shortage at the same moment.
bool warningDue() {
  static std::atomic<std::int64_t> lastWarning{std::numeric_limits<std::int64_t>::min() / 2};
  const std::int64_t now =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  std::int64_t last = lastWarning.load(std::memory_order_relaxed);
  while (now - last >= 1000) {
    if (lastWarning.compare_exchange_weak(last, now, std::memory_order_relaxed)) return true;
  }
  return false;
}

}  // namespace

asio::awaitable<Status> Proxy::Serve(net::ShutdownSignal& shutdown, tcp::acceptor& listener, net::IoPool& workers) {
  // Linux hands the listener's TCP_NODELAY down to every accepted socket, which saves a
  // system call per connection; elsewhere each player socket gets it in handle.
  boost::system::error_code ignored;
  listener.set_option(tcp::no_delay(true), ignored);

  // The listener closer: closing makes the pending accept fail, which ends the loop.
  auto executor = co_await asio::this_coro::executor;
  auto closer = shutdown.onFire([&listener, executor] {
    asio::post(executor, [&listener] {
      boost::system::error_code ec;
      listener.close(ec);
    });
  });
  co_return co_await acceptLoop(shutdown, listener, &workers);
}

asio::awaitable<Status> Proxy::acceptLoop(net::ShutdownSignal& shutdown, tcp::acceptor& acceptor,
                                          net::IoPool* workers) {
  // Every connection waiting is taken after one readiness wait, at most a turn's worth
  // before the other work of this thread (the admin API) gets its go.
  constexpr int kAcceptsPerTurn = 64;
  boost::system::error_code ec;
  acceptor.non_blocking(true, ec);
  if (ec) co_return Error("accept: " + ec.message(), ec);
  auto backoff = 5ms;
  for (;;) {
    auto [waitError] = co_await acceptor.async_wait(tcp::acceptor::wait_read, net::use_tuple);
    if (shutdown.fired()) co_return Status{};
    if (waitError) co_return Error("accept: " + waitError.message(), waitError);
    for (int taken = 0; taken < kAcceptsPerTurn; ++taken) {
      net::Accepted accepted;
      ec = net::TryAccept(acceptor, accepted);
      if (!ec) {
        backoff = 5ms;
        handOff(accepted, workers != nullptr ? workers->next() : acceptor.get_executor());
        continue;
      }
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      switch (net::ClassifyAcceptError(ec)) {
        case net::AcceptAction::AcceptAgain:
          continue;
        case net::AcceptAction::Retry:
          // Out of descriptors or buffers: keep serving the players already here and try
          // again shortly instead of giving up the listener.
          if (warningDue()) log_.warn("accept failed, retrying", {{"err", ec}});
          if (co_await net::SleepUnlessShutdown(shutdown, backoff)) co_return Status{};
          backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1000ms);
          continue;
        case net::AcceptAction::Fail:
          break;
      }
      co_return Error("accept: " + ec.message(), ec);
    }
  }
}

void Proxy::handOff(const net::Accepted& accepted, const asio::any_io_executor& worker) {
  // The socket object, its registration with the worker's event loop and the handler's
  // frame are all made on the worker's thread, which later frees them.
  asio::post(worker, [this, accepted, worker] {
    auto player = net::AdoptAccepted(worker, accepted);
    if (!player)
      return log_.debug("accept failed", {{"remote", net::IpText(accepted.remote.address())}, {"err", player.error()}});
    asio::co_spawn(worker, handle(std::move(*player), accepted.remote), [this](std::exception_ptr failure) {
      if (failure) log_.error("connection handler failed", {{"err", DescribeException(failure)}});
    });
  });
}

}  // namespace corvane::proxy
