/*
 * Turns stop signals into calls of one callback: the constructor registers them and starts a wait,
 * and each delivered signal runs the callback and then waits again.
 */
#include "app/console.hpp"

#include <csignal>
#include <utility>

namespace corvane::app {

ConsoleSignals::ConsoleSignals(boost::asio::io_context& context, std::function<void()> onRequest)
    : signals_(context, SIGINT, SIGTERM), onRequest_(std::move(onRequest)) {
  startPlatformRequests();
  arm();
}

void ConsoleSignals::arm() {
  signals_.async_wait([this](const boost::system::error_code& ec, int) {
    if (ec) return;  // released
    onRequest_();
    // One async_wait reports one signal, so without this call a second request would go
    // unreported.
    arm();
  });
}

void ConsoleSignals::release() {
  boost::system::error_code ignored;
  signals_.clear(ignored);
  stopPlatformRequests();
}

}  // namespace corvane::app
