#include "net/dial.hpp"

#include <charconv>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/thread_pool.hpp>

#include "core/host_port.hpp"
#include "core/reason.hpp"
#include "net/deadline.hpp"
#include "net/shutdown.hpp"
#include "net/socket.hpp"

namespace corvane::net {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// What a dial in progress owns; shared with the timer and shutdown actions and with the
// lookup task, any of which may finish after the dialling coroutine has moved on.
struct Attempt {
  explicit Attempt(const asio::any_io_executor& ex)
      : socket(ex), wake(ex, std::chrono::steady_clock::time_point::max()) {}
  tcp::socket socket;
  asio::steady_timer wake;  // cancelled when the lookup is answered or the dial gives up
  bool resolved = false;
  boost::system::error_code resolveError;
  std::vector<tcp::endpoint> endpoints;
  bool timedOut = false;
  bool abandoned = false;

  bool settled() const { return resolved || timedOut || abandoned; }
  void stop() {
    wake.cancel();
    boost::system::error_code ignored;
    socket.close(ignored);
  }
};

struct Lookup {
  boost::system::error_code error;
  std::vector<tcp::endpoint> endpoints;
};

// Threads for the system's resolver (getaddrinfo), which blocks and cannot be
// interrupted. A few of them let lookups run side by side, so one slow name does not
// hold up the others. Never destroyed: the process does not wait for a lookup to end.
asio::thread_pool& lookupThreads() {
  static auto* pool = new asio::thread_pool(4);
  return *pool;
}

asio::awaitable<Lookup> blockingLookup(std::string host, std::string port) {
  tcp::resolver resolver(co_await asio::this_coro::executor);
  Lookup lookup;
  const auto results = resolver.resolve(host, port, tcp::resolver::numeric_service, lookup.error);
  for (const auto& entry : results) lookup.endpoints.push_back(entry.endpoint());
  co_return lookup;
}

// The lookup runs as a task of its own, so that the dial waits for the answer, its
// deadline or the shutdown, whichever comes first; a late answer lands unseen in the
// shared attempt.
asio::awaitable<void> resolveInto(std::shared_ptr<Attempt> attempt, std::string host, std::string port) {
  Lookup lookup =
      co_await asio::co_spawn(lookupThreads(), blockingLookup(std::move(host), std::move(port)), asio::use_awaitable);
  attempt->resolveError = lookup.error;
  attempt->endpoints = std::move(lookup.endpoints);
  attempt->resolved = true;
  attempt->wake.cancel();
}

}  // namespace

std::optional<tcp::endpoint> LiteralEndpoint(std::string_view host, std::string_view port) {
  if (host.empty() || port.empty()) return std::nullopt;
  boost::system::error_code ec;
  const auto address = asio::ip::make_address(host, ec);
  unsigned short number = 0;
  const char* last = port.data() + port.size();
  const auto [end, parseError] = std::from_chars(port.data(), last, number);
  if (ec || parseError != std::errc() || end != last) return std::nullopt;
  return tcp::endpoint(address, number);
}

asio::awaitable<Result<tcp::socket>> Dial(std::string_view address, std::chrono::steady_clock::duration timeout,
                                          ShutdownSignal* shutdown) {
  const std::string prefix = "dial tcp " + std::string(address) + ": ";
  auto split = core::SplitHostPort(address);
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

  if (auto literal = LiteralEndpoint(host, split->port)) {
    attempt->endpoints.push_back(*literal);
    attempt->resolved = true;
  } else {
    asio::co_spawn(executor, resolveInto(attempt, std::move(host), std::move(split->port)), asio::detached);
    if (!attempt->settled()) co_await attempt->wake.async_wait(use_tuple);
  }

  boost::system::error_code ec = attempt->resolveError;
  if (attempt->resolved && !ec && !attempt->timedOut && !attempt->abandoned) {
    auto [connectError, endpoint] = co_await asio::async_connect(attempt->socket, attempt->endpoints, use_tuple);
    (void)endpoint;
    ec = connectError;
  }
  deadline.cancel();

  if (attempt->abandoned) co_return Error(prefix + "operation was canceled", asio::error::operation_aborted);
  if (attempt->timedOut) co_return Error(prefix + "i/o timeout", asio::error::timed_out);
  if (ec) co_return Error(prefix + core::ReasonOf(ec), ec);
  co_return std::move(attempt->socket);
}

}  // namespace corvane::net
