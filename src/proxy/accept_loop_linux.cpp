// The accept loop on Linux: every connection waiting is taken after one readiness wait
// with accept4(2), non-blocking from the start, and the burst is shared out among the
// workers as bare descriptors. Each worker allocates the handler's frame on its own
// thread, and the socket joins the worker's event loop there only if the handler ever
// waits on it: Asio's accept would register it from the accepting thread, which
// contends with the worker for its loop's locks and its memory and adds system calls
// to every connection.

#include <algorithm>
#include <array>
#include <span>
#include <vector>

#include <boost/asio/post.hpp>

#include "net/accept.hpp"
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

namespace {

// At most a turn's worth of connections before the other work of this thread (the
// admin API) gets its go.
constexpr std::size_t kAcceptsPerTurn = 64;

}  // namespace

asio::awaitable<Status> Connections::acceptLoop(net::ShutdownSignal& shutdown, tcp::acceptor& acceptor,
                                                net::IoPool& workers) {
  boost::system::error_code ec;
  acceptor.non_blocking(true, ec);
  if (ec) co_return Error("accept: " + ec.message(), ec);
  net::AcceptBackoff backoff;
  std::array<net::Accepted, kAcceptsPerTurn> burst;
  for (;;) {
    auto [waitError] = co_await acceptor.async_wait(tcp::acceptor::wait_read, net::use_tuple);
    if (shutdown.fired()) co_return Status{};
    if (waitError) co_return Error("accept: " + waitError.message(), waitError);
    std::size_t taken = 0;
    while (taken < burst.size()) {
      ec = net::TryAccept(acceptor, burst[taken]);
      if (!ec) {
        backoff.reset();
        ++taken;
        continue;
      }
      if (ec == asio::error::would_block || ec == asio::error::try_again) break;
      handOff(std::span(burst).first(taken), workers);
      taken = 0;
      if (shutdown.fired()) co_return Status{};
      const net::AcceptAction action = actOnAcceptError(ec);
      if (action == net::AcceptAction::Fail) co_return Error("accept: " + ec.message(), ec);
      if (action == net::AcceptAction::Retry) {
        if (co_await net::SleepUnlessShutdown(shutdown, backoff.next())) co_return Status{};
      }
    }
    handOff(std::span(burst).first(taken), workers);
  }
}

// A burst goes out in even shares, one post per worker: a worker asleep costs a wake-up
// (a system call here, a context switch there) that takes longer than handling a
// connection, and a connection per post made this thread the bottleneck of a flood of
// server-list pings.
void Connections::handOff(std::span<const net::Accepted> burst, net::IoPool& workers) {
  if (burst.empty()) return;
  // Counted from here, not once a worker takes them: a graceful stop that begins before
  // a worker has started their handlers still waits for them (each handler takes its
  // count over).
  stats_.open.fetch_add(static_cast<std::int64_t>(burst.size()), std::memory_order_relaxed);
  const std::size_t shares = std::min(workers.size(), burst.size());
  for (std::size_t share = 0, begin = 0; share < shares; ++share) {
    // The first (size % shares) shares take one more.
    const std::size_t end = begin + burst.size() / shares + (share < burst.size() % shares ? 1 : 0);
    std::vector<net::Accepted> batch(burst.begin() + begin, burst.begin() + end);
    begin = end;
    auto worker = workers.next();
    asio::post(worker, [this, batch = std::move(batch), worker] {
      net::Loop& loop = net::Loop::Of(worker);
      for (const net::Accepted& accepted : batch) spawnHandler(net::Conn(loop, accepted.fd), accepted.remote);
    });
  }
}

}  // namespace corvane::proxy
