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

void ConsoleSignals::startPlatformRequests() {
  signals_.add(SIGBREAK);
  SetConsoleCtrlHandler(onConsoleClose, TRUE);
}

void ConsoleSignals::stopPlatformRequests() { SetConsoleCtrlHandler(onConsoleClose, FALSE); }

}  // namespace corvane::app
