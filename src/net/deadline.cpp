#include "net/deadline.hpp"

namespace corvane::net {

struct Deadline::State {
  explicit State(boost::asio::any_io_executor executor) : timer(std::move(executor)) {}
  boost::asio::steady_timer timer;
  std::function<void()> action;
  unsigned generation = 0;
  bool expired = false;
};

Deadline::Deadline(boost::asio::any_io_executor executor) : state_(std::make_shared<State>(std::move(executor))) {}

Deadline::~Deadline() { cancel(); }

void Deadline::arm(std::chrono::steady_clock::duration after, std::function<void()> onExpire) {
  auto& st = *state_;
  st.action = std::move(onExpire);
  st.expired = false;
  const unsigned generation = ++st.generation;
  st.timer.expires_after(after);
  // The handler holds the state, not this object; a stale handler (cancelled, or
  // overtaken by a newer arm) finds a different generation or no action and does nothing.
  st.timer.async_wait([state = state_, generation](const boost::system::error_code& ec) {
    if (ec || state->generation != generation || !state->action) return;
    state->expired = true;
    auto action = std::move(state->action);
    state->action = nullptr;
    action();
  });
}

void Deadline::cancel() {
  auto& st = *state_;
  st.action = nullptr;
  ++st.generation;
  st.timer.cancel();
}

bool Deadline::expired() const noexcept { return state_->expired; }

}  // namespace corvane::net
