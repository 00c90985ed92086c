// The configuration's coroutines and the file thread's entry points: the watcher, the
// awaited save and the requested reload, kept apart so that only this file pays for
// Asio's headers.
#include "config/file_thread.hpp"
#include "config/manager.hpp"
#include "config/ticker.hpp"

#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/shutdown.hpp"
#include "net/socket.hpp"

namespace corvane::config {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

constexpr Clock::duration kPollPeriod = std::chrono::seconds(2);

}  // namespace

Clock::time_point NextTick(Clock::time_point due, Clock::time_point now, Clock::duration period) {
  const Clock::time_point next = due + period;
  if (now - next < period) return next;
  return next + (now - next) / period * period;
}

asio::any_io_executor Manager::FileExecutor() const { return files_->executor(); }

void Manager::RequestReload(std::function<void(const ReloadOutcome&)> done) {
  asio::post(files_->executor(), [this, done = std::move(done)] {
    const ReloadOutcome outcome = reloadNow(true);
    if (done) done(outcome);
  });
}

asio::awaitable<Status> Manager::AsyncSave(Config cfg) {
  // The save runs on the file thread; co_spawn's completion brings the result back to
  // this coroutine's own executor.
  co_return co_await asio::co_spawn(files_->executor(), saveOnFileThread(std::move(cfg)), asio::use_awaitable);
}

// A member coroutine rather than a capturing lambda given to co_spawn, which GCC 12
// compiles wrongly (the captured record was freed twice).
asio::awaitable<Status> Manager::saveOnFileThread(Config cfg) { co_return saveNow(cfg); }

asio::awaitable<void> Manager::Watch(net::ShutdownSignal& shutdown) {
  const auto executor = co_await asio::this_coro::executor;
  // Shared with the shutdown callback, whose posted cancel may run after this returns.
  auto timer = std::make_shared<asio::steady_timer>(executor);
  const auto subscription = shutdown.onFire([timer, executor] { asio::post(executor, [timer] { timer->cancel(); }); });
  Clock::time_point due = Clock::now() + kPollPeriod;
  while (!shutdown.fired()) {
    timer->expires_at(due);
    co_await timer->async_wait(net::use_tuple);
    if (shutdown.fired()) break;
    reloadIfChanged();
    due = NextTick(due, Clock::now(), kPollPeriod);
  }
}

}  // namespace corvane::config
