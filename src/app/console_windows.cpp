// Console requests on Windows: Ctrl+C and Ctrl+Break come as the C runtime's SIGINT and
// SIGBREAK; closing the console window, logging off and shutting the system down only
// as control events, which the handler below turns into SIGTERM.
#include <windows.h>

#include <csignal>
#include <utility>

#include "app/console.hpp"

namespace corvane::app {

namespace {

// The system ends the process as soon as the handler returns, so the handler waits
// instead; the shutdown ends the process.
BOOL WINAPI onConsoleClose(DWORD event) {
  switch (event) {
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      std::raise(SIGTERM);
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;  // Ctrl+C and Ctrl+Break: the C runtime's SIGINT and SIGBREAK
  }
}

}  // namespace

ConsoleSignals::ConsoleSignals(boost::asio::io_context& context, std::function<void()> onRequest)
    : signals_(context, SIGINT, SIGTERM), onRequest_(std::move(onRequest)) {
  signals_.add(SIGBREAK);
  arm();
  SetConsoleCtrlHandler(onConsoleClose, TRUE);
}

void ConsoleSignals::arm() {
  signals_.async_wait([this](const boost::system::error_code& ec, int) {
    if (ec) return;  // released
    onRequest_();
    arm();
  });
}

void ConsoleSignals::release() {
  boost::system::error_code ignored;
  signals_.clear(ignored);
  SetConsoleCtrlHandler(onConsoleClose, FALSE);
}

}  // namespace corvane::app
