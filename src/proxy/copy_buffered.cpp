// The relay's copy buffers: borrowed from its worker's pool while bytes are in flight,
// given back once the source has nothing more, so an idle direction holds none (on
// Windows it keeps one, see pump_windows.cpp).
#include <utility>

#include "proxy/relay.hpp"
#include "proxy/worker.hpp"

namespace corvane::proxy {

void Relay::acquireBuffer(Direction& d) {
  if (d.buffer == nullptr) d.buffer = Worker::Current().buffers().acquire();
}

void Relay::releaseBuffer(Direction& d) {
  if (d.buffer == nullptr) return;
  if (std::exchange(d.bufferOwned, false)) {
    delete[] d.buffer;
  } else {
    Worker::Current().buffers().release(d.buffer);
  }
  d.buffer = nullptr;
}

}  // namespace corvane::proxy
