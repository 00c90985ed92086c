// Console requests on POSIX systems: SIGINT and SIGTERM, which console.cpp registers;
// nothing more.
#include "app/console.hpp"

namespace corvane::app {

void ConsoleSignals::startPlatformRequests() {}

void ConsoleSignals::stopPlatformRequests() {}

}  // namespace corvane::app
