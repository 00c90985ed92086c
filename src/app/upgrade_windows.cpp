// Windows has no way to hand a listening socket to a new process by the
// socket-activation convention, and no SIGUSR2 to ask for it.
#include "app/upgrade.hpp"

namespace corvane::app {

Result<StartImage> CaptureStartImage(int, char**) { return Error("upgrades are not supported on this system"); }

Result<StartedSuccessor> StartSuccessor(boost::asio::io_context&, const StartImage&, std::span<const HandedSocket>,
                                        std::chrono::steady_clock::duration, std::function<void(Status)>) {
  return Error("upgrades are not supported on this system");
}

std::optional<int> TakeReadyChannel() { return std::nullopt; }

void TellPredecessorReady(int) {}

}  // namespace corvane::app
