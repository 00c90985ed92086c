/*
 * Hands the relaying to Connections and reaches into the workers for what lives on their threads,
 * the lists of logged relays. Both walks post one task to each worker. The drain blocks its
 * calling thread until all have run; the listing is a coroutine that collects the answers under a
 * mutex and waits on a timer.
 */
#include "proxy/proxy.hpp"

#include <chrono>
#include <iterator>
#include <latch>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "core/mutex.hpp"
#include "net/socket.hpp"

#include "net/io_pool.hpp"
#include "proxy/connections.hpp"
#include "proxy/worker.hpp"

namespace corvane::proxy {

namespace asio = boost::asio;

Proxy::Proxy(config::Manager& cfg, health::Tracker& health, logging::Logger& log, wake::Sleepers* sleepers)
    : connections_(std::make_unique<Connections>(cfg, health, log, stats_, unknownHosts_, sleepers)) {}

Proxy::~Proxy() = default;

void Proxy::LogDrainedRelays(net::IoPool& workers) {
  // Each worker walks its own list, on its own thread, where its relays live.
  std::latch done(static_cast<std::ptrdiff_t>(workers.size()));
  for (std::size_t i = 0; i < workers.size(); ++i) {
    boost::asio::post(workers.at(i), [&done] {
      Worker::Current().loggedRelays().drainAll();
      done.count_down();
    });
  }
  // The tasks hold done by reference, so this frame must outlast them. On a worker's own thread
  // this would block the very task it waits for.
  done.wait();
}

asio::awaitable<std::vector<PlayerListing>> Proxy::Players() {
  net::IoPool* workers = workers_.load(std::memory_order_acquire);
  if (workers == nullptr) co_return std::vector<PlayerListing>{};
  // Each worker lists its own relays on its own thread and adds them here; the last to
  // answer wakes the caller, which otherwise stops waiting after a second.
  struct Gathered {
    explicit Gathered(const asio::any_io_executor& executor) : wake(executor) {}
    asio::steady_timer wake;
    core::Mutex mu;
    std::vector<PlayerListing> players GUARDED_BY(mu);
    std::size_t waiting GUARDED_BY(mu) = 0;
  };
  // Shared with the tasks, since a worker that answers after the timeout still locks mu and adds
  // to players once this coroutine has gone.
  auto gathered = std::make_shared<Gathered>(co_await asio::this_coro::executor);
  gathered->wake.expires_after(std::chrono::seconds(1));
  {
    core::MutexLock lock(gathered->mu);
    // Set before the first post, or an early worker would count down from zero.
    gathered->waiting = workers->size();
  }
  for (std::size_t i = 0; i < workers->size(); ++i) {
    asio::post(workers->at(i), [gathered] {
      std::vector<PlayerListing> own;
      Worker::Current().loggedRelays().list(own);
      core::MutexLock lock(gathered->mu);
      gathered->players.insert(gathered->players.end(), std::make_move_iterator(own.begin()),
                               std::make_move_iterator(own.end()));
      // A timer must not be used from two threads at once, so the cancel runs on the waiting
      // side's executor.
      if (--gathered->waiting == 0) asio::post(gathered->wake.get_executor(), [gathered] { gathered->wake.cancel(); });
    });
  }
  (void)co_await gathered->wake.async_wait(net::use_tuple);
  core::MutexLock lock(gathered->mu);
  co_return std::move(gathered->players);
}

void Proxy::setCopyMode(CopyMode mode) noexcept { connections_->setCopyMode(mode); }

}  // namespace corvane::proxy
