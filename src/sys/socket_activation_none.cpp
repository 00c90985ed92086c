// Systems without the socket-activation convention (Windows): nothing is ever passed.
#include "sys/socket_activation.hpp"

namespace corvane::sys {

Result<PassedSockets> TakePassedSockets() { return PassedSockets{}; }

void ClosePassedDescriptor(int) {}

}  // namespace corvane::sys
