// A one-shot watchdog timer: when it expires before it is cancelled it runs an action,
// typically closing or cancelling the socket a coroutine is waiting on. This is how the
// program bounds reads and writes in time without blocking a thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/steady_timer.hpp>

namespace corvane::net {

class Deadline {
 public:
  explicit Deadline(boost::asio::any_io_executor executor);
  ~Deadline();
  Deadline(const Deadline&) = delete;
  Deadline& operator=(const Deadline&) = delete;

  // (Re)arms the deadline: onExpire runs on the executor after `after`, unless cancel()
  // or another arm() comes first. The action must not outlive what it touches: it is
  // dropped by cancel(), re-arming and destruction.
  void arm(std::chrono::steady_clock::duration after, std::function<void()> onExpire);
  void cancel();
  // True once an armed deadline has run its action.
  bool expired() const noexcept;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace corvane::net
