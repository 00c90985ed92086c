// The shutdown signal: a cancellation token that fires once and can be observed from
// any thread and waited on by coroutines.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>

#include <boost/asio/awaitable.hpp>

#include "core/mutex.hpp"

namespace corvane::net {

class ShutdownSignal {
 public:
  // Keeps a callback registered while it lives; destroying it unregisters.
  class Subscription {
   public:
    Subscription() = default;
    Subscription(Subscription&& other) noexcept;
    Subscription& operator=(Subscription&& other) noexcept;
    Subscription(const Subscription&) = delete;
    Subscription& operator=(const Subscription&) = delete;
    ~Subscription();

   private:
    friend class ShutdownSignal;
    Subscription(ShutdownSignal* signal, std::uint64_t id) : signal_(signal), id_(id) {}
    ShutdownSignal* signal_ = nullptr;
    std::uint64_t id_ = 0;
  };

  ShutdownSignal() = default;
  ShutdownSignal(const ShutdownSignal&) = delete;
  ShutdownSignal& operator=(const ShutdownSignal&) = delete;

  // Fires the signal; only the first call has an effect. Runs the callbacks on the
  // calling thread, outside the lock.
  void fire();
  bool fired() const noexcept { return fired_.load(std::memory_order_acquire); }

  // Runs fn once when the signal fires, or at once when it already has. fn may run on
  // any thread: post to your own executor from it when you touch I/O objects.
  [[nodiscard]] Subscription onFire(std::function<void()> fn);

 private:
  void remove(std::uint64_t id);

  std::atomic<bool> fired_{false};
  core::Mutex mu_;
  std::uint64_t next_ GUARDED_BY(mu_) = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks_ GUARDED_BY(mu_);
};

// Waits for `duration` or until the signal fires, whichever comes first, on the
// current coroutine's executor. Gives true when the signal fired.
boost::asio::awaitable<bool> SleepUnlessShutdown(ShutdownSignal& signal, std::chrono::steady_clock::duration duration);

}  // namespace corvane::net
