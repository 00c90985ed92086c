// The console's requests to stop (interrupt, termination; on Windows also Ctrl+Break,
// closing the console window, logging off and shutting down) as the shutdown signal.
#pragma once

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

namespace corvane::net {
class ShutdownSignal;
}

namespace corvane::app {

class ConsoleSignals {
 public:
  // From here on, until release, these requests fire `shutdown` instead of ending the
  // process. Both references must outlive the object.
  ConsoleSignals(boost::asio::io_context& context, net::ShutdownSignal& shutdown);
  ConsoleSignals(const ConsoleSignals&) = delete;
  ConsoleSignals& operator=(const ConsoleSignals&) = delete;

  // The platform's default handling again.
  void release();

 private:
  boost::asio::signal_set signals_;
};

}  // namespace corvane::app
