#include <csignal>

#include <boost/asio/signal_set.hpp>

#include "app/signals.hpp"

namespace corvane::app {
namespace {

namespace asio = boost::asio;

struct Hangup {
  Hangup(asio::io_context& context, std::function<void()> fn) : signals(context, SIGHUP), onHangup(std::move(fn)) {}
  asio::signal_set signals;
  std::function<void()> onHangup;
};

// Waits for the next SIGHUP for as long as the registration lives; a weak handle, so
// that dropping the registration ends the wait.
void arm(const std::shared_ptr<Hangup>& hangup) {
  hangup->signals.async_wait([weak = std::weak_ptr<Hangup>(hangup)](const boost::system::error_code& ec, int) {
    const auto alive = weak.lock();
    if (ec || !alive) return;
    alive->onHangup();
    arm(alive);
  });
}

}  // namespace

std::shared_ptr<void> OnHangup(asio::io_context& context, std::function<void()> onHangup) {
  auto hangup = std::make_shared<Hangup>(context, std::move(onHangup));
  arm(hangup);
  return hangup;
}

}  // namespace corvane::app
