// No edge-triggered loop on this platform: every worker waits through Asio.
#include "net/loop_backends.hpp"

namespace corvane::net {

std::unique_ptr<Loop> MakeEdgeLoop(const boost::asio::any_io_executor&) { return nullptr; }

}  // namespace corvane::net
