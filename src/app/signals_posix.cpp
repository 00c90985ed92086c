#include <csignal>

#include <boost/asio/signal_set.hpp>

#include "app/signals.hpp"

namespace corvane::app {
namespace {

namespace asio = boost::asio;

struct Registration {
  Registration(asio::io_context& context, int signal, std::function<void()> fn)
      : signals(context, signal), onSignal(std::move(fn)) {}
  asio::signal_set signals;
  std::function<void()> onSignal;
};

// Waits for the next signal for as long as the registration lives; a weak handle, so
// that dropping the registration ends the wait.
void arm(const std::shared_ptr<Registration>& registration) {
  registration->signals.async_wait(
      [weak = std::weak_ptr<Registration>(registration)](const boost::system::error_code& ec, int) {
        const auto alive = weak.lock();
        if (ec || !alive) return;
        alive->onSignal();
        arm(alive);
      });
}

std::shared_ptr<void> onSignal(asio::io_context& context, int signal, std::function<void()> fn) {
  auto registration = std::make_shared<Registration>(context, signal, std::move(fn));
  arm(registration);
  return registration;
}

}  // namespace

std::shared_ptr<void> OnHangup(asio::io_context& context, std::function<void()> onHangup) {
  return onSignal(context, SIGHUP, std::move(onHangup));
}

std::shared_ptr<void> OnUpgradeRequest(asio::io_context& context, std::function<void()> onUpgrade) {
  return onSignal(context, SIGUSR2, std::move(onUpgrade));
}

}  // namespace corvane::app
