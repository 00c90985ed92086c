// The players' listener. The players' port is one listening socket, bound once and
// without SO_REUSEPORT, so a second bind of it by any socket fails with "address in
// use". The caller's thread accepts and hands each connection to the next worker, whose
// thread handles it from then on (accept_loop_linux.cpp, accept_loop_portable.cpp).
// Letting every worker wait on the one socket instead wakes them all for each
// connection, which costs CPU on every one; separate SO_REUSEPORT sockets would open
// the port to any other socket of the same user.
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
#include "net/accept_policy.hpp"
#include "net/io_pool.hpp"
#include "net/shutdown.hpp"
#include "net/socket.hpp"
#include "proxy/connections.hpp"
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

net::AcceptAction Connections::actOnAcceptError(const boost::system::error_code& ec) {
  const net::AcceptAction action = net::ClassifyAcceptError(ec);
  // Out of descriptors or buffers: the loop keeps serving the players already here and
  // tries again shortly instead of giving up the listener.
  if (action == net::AcceptAction::Retry && warningDue()) log_.warn("accept failed, retrying", {{"err", ec}});
  return action;
}

void Connections::spawnHandler(net::Conn player, const tcp::endpoint& remote) {
  auto executor = player.executor();
  asio::co_spawn(executor, handle(std::move(player), remote), [this](std::exception_ptr failure) {
    if (failure) log_.error("connection handler failed", {{"err", DescribeException(failure)}});
  });
}

asio::awaitable<Status> Proxy::Serve(net::ShutdownSignal& shutdown, tcp::acceptor& listener, net::IoPool& workers) {
  // Linux hands the listener's TCP_NODELAY down to every accepted socket, which saves a
  // system call per connection; elsewhere each player socket gets it in handle.
  boost::system::error_code ignored;
  listener.set_option(tcp::no_delay(true), ignored);
  workers_.store(&workers, std::memory_order_release);

  // The listener closer: closing makes the pending accept fail, which ends the loop.
  auto executor = co_await asio::this_coro::executor;
  auto closer = shutdown.onFire([&listener, executor] {
    asio::post(executor, [&listener] {
      boost::system::error_code ec;
      listener.close(ec);
    });
  });
  co_return co_await connections_->acceptLoop(shutdown, listener, workers);
}

}  // namespace corvane::proxy
