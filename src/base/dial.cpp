#include "base/dial.hpp"

#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "base/deadline.hpp"
#include "base/net.hpp"
#include "base/reason.hpp"
#include "base/shutdown.hpp"

namespace corvane::base {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// What a dial in progress owns; shared with the timer and shutdown actions, which may
// run after the dialling coroutine has moved on.
struct Attempt {
  explicit Attempt(const asio::any_io_executor& ex) : resolver(ex), socket(ex) {}
  tcp::resolver resolver;
  tcp::socket socket;
  bool timedOut = false;
  bool abandoned = false;
  void stop() {
    resolver.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
  }
};

}  // namespace

asio::awaitable<Result<tcp::socket>> Dial(std::string_view address, std::chrono::steady_clock::duration timeout,
                                          ShutdownSignal* shutdown) {
  const std::string prefix = "dial tcp " + std::string(address) + ": ";
  auto split = SplitHostPort(address);
  if (!split) co_return Error(prefix + split.error().text());
  std::string host = split->host.empty() ? std::string("localhost") : split->host;

  auto executor = co_await asio::this_coro::executor;
  auto attempt = std::make_shared<Attempt>(executor);

  Deadline deadline(executor);
  deadline.arm(timeout, [attempt] {
    attempt->timedOut = true;
    attempt->stop();
  });
  ShutdownSignal::Subscription onShutdown;
  if (shutdown) {
    onShutdown = shutdown->onFire([attempt, executor] {
      asio::post(executor, [attempt] {
        attempt->abandoned = true;
        attempt->stop();
      });
    });
  }

  auto [resolveError, endpoints] = co_await attempt->resolver.async_resolve(
      host, split->port, tcp::resolver::numeric_service, asio::as_tuple(asio::use_awaitable));
  boost::system::error_code ec = resolveError;
  if (!ec && !attempt->timedOut && !attempt->abandoned) {
    auto [connectError, endpoint] =
        co_await asio::async_connect(attempt->socket, endpoints, asio::as_tuple(asio::use_awaitable));
    (void)endpoint;
    ec = connectError;
  }
  deadline.cancel();

  if (attempt->timedOut) co_return Error(prefix + "i/o timeout", asio::error::timed_out);
  if (attempt->abandoned) co_return Error(prefix + "operation was canceled", asio::error::operation_aborted);
  if (ec) co_return Error(prefix + ReasonOf(ec), ec);
  co_return std::move(attempt->socket);
}

}  // namespace corvane::base
