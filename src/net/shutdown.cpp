/*
 * Runs registered callbacks once when a signal fires, and builds an interruptible sleep on that.
 * onFire stores a callback in a map and returns a Subscription that erases it on destruction;
 * fire() empties the map under the same lock, then runs the callbacks after releasing it. A
 * Subscription holds a plain pointer, so the signal must outlive it.
 */
#include "net/shutdown.hpp"

#include <memory>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "net/socket.hpp"

namespace corvane::net {

ShutdownSignal::Subscription::Subscription(Subscription&& other) noexcept : signal_(other.signal_), id_(other.id_) {
  other.signal_ = nullptr;
}

ShutdownSignal::Subscription& ShutdownSignal::Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    if (signal_) signal_->remove(id_);
    signal_ = other.signal_;
    id_ = other.id_;
    other.signal_ = nullptr;
  }
  return *this;
}

ShutdownSignal::Subscription::~Subscription() {
  if (signal_) signal_->remove(id_);
}

void ShutdownSignal::fire() {
  std::vector<std::function<void()>> run;
  {
    core::MutexLock lock(mu_);
    // The flag flips under mu_, which onFire holds for its own check: a callback is either in the
    // map by now or sees the flag set.
    if (fired_.exchange(true, std::memory_order_acq_rel)) return;
    for (auto& [id, fn] : callbacks_) run.push_back(std::move(fn));
    callbacks_.clear();
  }
  for (auto& fn : run) fn();
}

ShutdownSignal::Subscription ShutdownSignal::onFire(std::function<void()> fn) {
  {
    core::MutexLock lock(mu_);
    if (!fired_.load(std::memory_order_acquire)) {
      auto id = next_++;
      callbacks_.emplace(id, std::move(fn));
      return Subscription(this, id);
    }
  }
  fn();
  return {};
}

void ShutdownSignal::remove(std::uint64_t id) {
  core::MutexLock lock(mu_);
  callbacks_.erase(id);
}

boost::asio::awaitable<bool> SleepUnlessShutdown(ShutdownSignal& signal, std::chrono::steady_clock::duration duration) {
  auto executor = co_await boost::asio::this_coro::executor;
  // Shared, since a cancel posted by fire() may run after this coroutine has finished.
  auto timer = std::make_shared<boost::asio::steady_timer>(executor, duration);
  // When the signal has already fired, onFire runs this lambda inline, before the wait below has
  // begun. A direct cancel would then find no wait to end, so it is posted.
  auto subscription = signal.onFire([timer, executor] { boost::asio::post(executor, [timer] { timer->cancel(); }); });
  co_await timer->async_wait(use_tuple);
  co_return signal.fired();
}

}  // namespace corvane::net
