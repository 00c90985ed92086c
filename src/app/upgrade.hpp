// Replacing the running process by a new one, from the program's file as it is now, on
// the same listening sockets (upgrade_posix.cpp). Where the system has no such thing
// (Windows, upgrade_windows.cpp) nothing is ever started and a process never finds
// itself started as a successor.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "core/result.hpp"
#include "net/socket.hpp"

namespace corvane::app {

// How this process was started, taken before anything has changed it.
struct StartImage {
  std::string program;            // the file /proc/self/exe named at start
  std::vector<std::string> args;  // the arguments, the program's name as invoked first
  std::vector<std::string> env;   // the environment, "KEY=value" each
};

// The start image of this process. Call first thing, before the env file is loaded, so
// that a successor reads the env file afresh. Reading the program's file here (not at
// the upgrade) means a binary renamed over that path later is the one that runs; the
// name in the arguments may be relative or found through PATH. Fails where the
// program's file cannot be found, or the system has no upgrades.
Result<StartImage> CaptureStartImage(int argc, char** argv);

// A listening socket handed to the successor, under its socket-activation name.
struct HandedSocket {
  const char* name;  // "players", "admin"
  net::Descriptor fd;
};

// A successor that has been started and has not said yet that it is ready.
struct StartedSuccessor {
  long pid;
  // Kills and reaps it, unless done has been called already; done is then called with
  // the error "abandoned".
  std::function<void()> abandon;
};

// Starts the successor: image's program with its arguments and environment, given
// sockets (in order, by the socket-activation convention, LISTEN_PID its own pid) and
// no other descriptor beyond the standard three and the channel on which it says it is
// ready. Fails when it cannot be started at all. Otherwise calls done once, on
// context's thread: with success when the successor said it is ready, or with the
// error when it ended first, or was not ready within timeout, by which time it has been
// killed and reaped. context must live until then.
Result<StartedSuccessor> StartSuccessor(boost::asio::io_context& context, const StartImage& image,
                                        std::span<const HandedSocket> sockets,
                                        std::chrono::steady_clock::duration timeout, std::function<void(Status)> done);

// In a process started by StartSuccessor: the channel to its predecessor, taken out of
// the environment (so that nothing this process starts inherits it). nullopt otherwise.
// Call once, at start.
std::optional<int> TakeReadyChannel();

// Tells the predecessor that this process serves, and closes the channel.
void TellPredecessorReady(int channel);

}  // namespace corvane::app
