// The console's requests to stop (interrupt, termination; on Windows also Ctrl+Break,
// closing the console window, logging off and shutting down), each one a call.
#pragma once

#include <functional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

namespace corvane::app {

class ConsoleSignals {
 public:
  // From here on, until release, each of these requests calls onRequest on context's
  // thread instead of ending the process. context must outlive the object.
  ConsoleSignals(boost::asio::io_context& context, std::function<void()> onRequest);
  ConsoleSignals(const ConsoleSignals&) = delete;
  ConsoleSignals& operator=(const ConsoleSignals&) = delete;

  // The platform's default handling again.
  void release();

 private:
  void arm();
  // What the platform adds to SIGINT and SIGTERM (console_posix.cpp,
  // console_windows.cpp), and its release.
  void startPlatformRequests();
  void stopPlatformRequests();

  boost::asio::signal_set signals_;
  std::function<void()> onRequest_;
};

}  // namespace corvane::app
