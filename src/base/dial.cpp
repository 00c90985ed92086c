#include "base/dial.hpp"

#include <memory>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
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

// What a dial in progress owns; shared with the timer and shutdown actions and with the
// lookup task, any of which may finish after the dialling coroutine has moved on.
struct Attempt {
  explicit Attempt(const asio::any_io_executor& ex)
      : resolver(ex), socket(ex), wake(ex, std::chrono::steady_clock::time_point::max()) {}
  tcp::resolver resolver;
  tcp::socket socket;
  asio::steady_timer wake;  // cancelled when the lookup is answered or the dial gives up
  bool resolved = false;
  boost::system::error_code resolveError;
  tcp::resolver::results_type endpoints;
  bool timedOut = false;
  bool abandoned = false;

  bool settled() const { return resolved || timedOut || abandoned; }
  void stop() {
    resolver.cancel();
    wake.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
  }
};

// The name lookup runs as a task of its own: the system's resolver (getaddrinfo) cannot
// be interrupted, so the dial waits for the answer, its deadline or the shutdown,
// whichever comes first, and a late answer lands unseen in the shared attempt.
asio::awaitable<void> resolveInto(std::shared_ptr<Attempt> attempt, std::string host, std::string port) {
  auto [ec, endpoints] = co_await attempt->resolver.async_resolve(host, port, tcp::resolver::numeric_service,
                                                                  asio::as_tuple(asio::use_awaitable));
  attempt->resolveError = ec;
  attempt->endpoints = std::move(endpoints);
  attempt->resolved = true;
  attempt->wake.cancel();
}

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

  asio::co_spawn(executor, resolveInto(attempt, std::move(host), std::move(split->port)), asio::detached);
  if (!attempt->settled()) co_await attempt->wake.async_wait(asio::as_tuple(asio::use_awaitable));

  boost::system::error_code ec = attempt->resolveError;
  if (attempt->resolved && !ec && !attempt->timedOut && !attempt->abandoned) {
    auto [connectError, endpoint] =
        co_await asio::async_connect(attempt->socket, attempt->endpoints, asio::as_tuple(asio::use_awaitable));
    (void)endpoint;
    ec = connectError;
  }
  deadline.cancel();

  if (attempt->abandoned) co_return Error(prefix + "operation was canceled", asio::error::operation_aborted);
  if (attempt->timedOut) co_return Error(prefix + "i/o timeout", asio::error::timed_out);
  if (ec) co_return Error(prefix + ReasonOf(ec), ec);
  co_return std::move(attempt->socket);
}

}  // namespace corvane::base
