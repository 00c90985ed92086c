// Telling a service manager about the program's state (systemd's Type=notify).
#pragma once

#include <string_view>

#include "core/result.hpp"

namespace corvane::sys {

// Sends `state` ("READY=1", "STOPPING=1", ...) as one datagram to the unix socket named
// by $NOTIFY_SOCKET: a path, or an abstract name when it starts with '@'. Does nothing
// and succeeds when the variable is unset or empty, or where the system has no such
// sockets (Windows). Never blocks for long: the socket is the manager's, which reads it
// at once. The failure names the socket.
Status NotifyServiceManager(std::string_view state);

}  // namespace corvane::sys
