// Console requests on POSIX systems: SIGINT and SIGTERM.
#include <csignal>

#include "app/console.hpp"
#include "net/shutdown.hpp"

namespace corvane::app {

ConsoleSignals::ConsoleSignals(boost::asio::io_context& context, net::ShutdownSignal& shutdown)
    : signals_(context, SIGINT, SIGTERM) {
  signals_.async_wait([&shutdown](const boost::system::error_code& ec, int) {
    if (!ec) shutdown.fire();
  });
}

void ConsoleSignals::release() {
  boost::system::error_code ignored;
  signals_.clear(ignored);
}

}  // namespace corvane::app
