// Listening sockets handed to the process at its start by the service manager's
// socket-activation convention (systemd's LISTEN_PID, LISTEN_FDS and LISTEN_FDNAMES),
// or by the process it replaces on an upgrade. socket_activation_posix.cpp takes them;
// socket_activation_none.cpp (Windows, which has no such convention) reports none.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace corvane::sys {

// The first descriptor passed; the others follow it in order.
constexpr int kFirstPassedDescriptor = 3;

// The convention's variables as found, each nullopt when unset.
struct ActivationVariables {
  std::optional<std::string> pid;    // LISTEN_PID
  std::optional<std::string> fds;    // LISTEN_FDS
  std::optional<std::string> names;  // LISTEN_FDNAMES
};

// What was passed, by the name it was passed under: "players" and "admin". A single
// descriptor without a name is the players' socket.
struct PassedSockets {
  std::optional<int> players;
  std::optional<int> admin;
  // Descriptors passed under another name, or a second time under one of the two: not
  // used, so the caller closes them. Each with the name it came under.
  std::vector<std::pair<int, std::string>> unused;

  bool empty() const { return !players && !admin && unused.empty(); }
};

// Reads the variables for the process whose id is ownPid: nothing passed when LISTEN_FDS
// is unset, or LISTEN_PID is unset or another process's (the variables were meant for
// a parent and came down by inheritance). Fails on a LISTEN_PID or LISTEN_FDS that is
// not a decimal number, or a LISTEN_FDNAMES that names another count of descriptors
// than LISTEN_FDS; the descriptors then stay unknown and unused.
Result<PassedSockets> ParseActivation(const ActivationVariables& vars, long ownPid);

// The sockets passed to this process (ParseActivation on its environment), made
// close-on-exec. Removes the three variables from the environment either way, so that
// nothing this process starts inherits them. Call once, at start. Reports none where
// the system has no such convention.
Result<PassedSockets> TakePassedSockets();

// Closes a descriptor that was passed but is not used.
void ClosePassedDescriptor(int fd);

}  // namespace corvane::sys
