// The accept loop. On Linux every worker thread also accepts on a sibling of the
// listener (SO_REUSEPORT), so the kernel spreads new connections over the threads and
// each one is handled where it was accepted: no hand-over between threads and no single
// accepting thread to queue behind. The listener itself is bound without the option, so
// a second process still finds the port in use.
#include <algorithm>
#include <memory>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/io_pool.hpp"
#include "logging/log.hpp"
#include "net/shutdown.hpp"
#include "proxy/proxy.hpp"

#if defined(__linux__)
#include <sys/socket.h>
#endif

namespace corvane::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

bool isTransientAcceptError(const boost::system::error_code& ec) {
  namespace err = asio::error;
  return ec == err::no_descriptors || ec == err::no_buffer_space || ec == err::no_memory ||
         ec == err::connection_aborted || ec == boost::system::errc::too_many_files_open_in_system ||
         ec == err::connection_reset;
}

// One listening socket per worker on the listener's address, each on its worker's
// executor; none where the platform cannot share a port between sockets this way.
std::vector<std::unique_ptr<tcp::acceptor>> openSiblings(tcp::acceptor& listener, net::IoPool& workers) {
  std::vector<std::unique_ptr<tcp::acceptor>> siblings;
#if defined(__linux__)
  using ReusePort = asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>;
  boost::system::error_code ec;
  const tcp::endpoint local = listener.local_endpoint(ec);
  if (ec || workers.size() < 2) return siblings;
  // Set after the listener's own bind: it joins the group the siblings form.
  listener.set_option(ReusePort(true), ec);
  if (ec) return siblings;
  for (std::size_t i = 0; i < workers.size(); ++i) {
    auto sibling = std::make_unique<tcp::acceptor>(workers.at(i));
    sibling->open(local.protocol(), ec);
    if (!ec && local.address().is_v6()) {
      bool v6only = true;
      asio::ip::v6_only listenerMode;
      listener.get_option(listenerMode, ec);
      if (!ec) v6only = listenerMode.value();
      sibling->set_option(asio::ip::v6_only(v6only), ec);
    }
    if (!ec) sibling->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) sibling->set_option(ReusePort(true), ec);
    if (!ec) sibling->set_option(tcp::no_delay(true), ec);
    if (!ec) sibling->bind(local, ec);
    if (!ec) sibling->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) break;  // the ones already open still share the load
    siblings.push_back(std::move(sibling));
  }
#else
  (void)listener;
  (void)workers;
#endif
  return siblings;
}

}  // namespace

asio::awaitable<Status> Proxy::Serve(net::ShutdownSignal& shutdown, tcp::acceptor& listener, net::IoPool& workers) {
  // Linux hands the listener's TCP_NODELAY down to every accepted socket, which saves a
  // system call per connection; elsewhere each player socket gets it in handle.
  boost::system::error_code ignored;
  listener.set_option(tcp::no_delay(true), ignored);

  // Shared with the sibling loops and the closer, which may outlive this frame by a
  // moment at shutdown.
  auto siblings = std::make_shared<std::vector<std::unique_ptr<tcp::acceptor>>>(openSiblings(listener, workers));
  for (auto& sibling : *siblings) {
    asio::co_spawn(sibling->get_executor(), acceptLoop(shutdown, *sibling, nullptr),
                   [this, siblings](std::exception_ptr failure, Status status) {
                     if (failure) status = Error(DescribeException(failure));
                     if (!status.ok()) log_.warn("accept failed", {{"err", status.error()}});
                   });
  }

  // The listener closer: closing makes the pending accepts fail, which ends the loops.
  auto executor = co_await asio::this_coro::executor;
  auto closer = shutdown.onFire([&listener, executor, siblings] {
    asio::post(executor, [&listener] {
      boost::system::error_code ec;
      listener.close(ec);
    });
    for (auto& sibling : *siblings) {
      asio::post(sibling->get_executor(), [s = sibling.get()] {
        boost::system::error_code ec;
        s->close(ec);
      });
    }
  });
  co_return co_await acceptLoop(shutdown, listener, &workers);
}

asio::awaitable<Status> Proxy::acceptLoop(net::ShutdownSignal& shutdown, tcp::acceptor& acceptor,
                                          net::IoPool* workers) {
  auto backoff = 5ms;
  auto lastWarning = std::chrono::steady_clock::time_point{};
  for (;;) {
    tcp::endpoint remote;  // from accept itself: no getpeername per connection
    // Chosen before the co_await: g++ 12 miscompiles a conditional inside one.
    asio::any_io_executor target = acceptor.get_executor();
    if (workers != nullptr) target = workers->next();
    auto [ec, player] = co_await acceptor.async_accept(target, remote, use_tuple);
    if (!ec) {
      backoff = 5ms;
      auto playerExecutor = player.get_executor();
      asio::co_spawn(playerExecutor, handle(std::move(player), remote), [this](std::exception_ptr failure) {
        if (failure) log_.error("connection handler failed", {{"err", DescribeException(failure)}});
      });
      continue;
    }
    if (shutdown.fired()) co_return Status{};
    if (ec == asio::error::timed_out || ec == asio::error::try_again) continue;
    if (isTransientAcceptError(ec)) {
      // Out of descriptors or buffers: keep serving the players already here and try
      // again shortly instead of giving up the listener.
      const auto now = std::chrono::steady_clock::now();
      if (now - lastWarning >= 1s) {
        lastWarning = now;
        log_.warn("accept failed, retrying", {{"err", ec}});
      }
      if (co_await net::SleepUnlessShutdown(shutdown, backoff)) co_return Status{};
      backoff = std::min<std::chrono::milliseconds>(backoff * 2, 1000ms);
      continue;
    }
    co_return Error("accept: " + ec.message(), ec);
  }
}

}  // namespace corvane::proxy
