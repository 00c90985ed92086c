// Without the edge-triggered loop every lingering close waits through Asio.
#include "net/lingering_close.hpp"

namespace corvane::net {

// No socket is ever on a loop here (see edge_loop_portable.cpp).
void CloseLingering(EdgeSocket socket, Lingering) { socket.close(); }

void CloseLingering(LazySocket socket, Lingering how) {
  if (!socket.isOpen()) return;
  if (auto asioSocket = std::move(socket).intoAsio()) CloseLingering(std::move(*asioSocket), std::move(how));
}

}  // namespace corvane::net
