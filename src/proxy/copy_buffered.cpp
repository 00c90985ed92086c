// The relay's copy buffers: borrowed from a per-thread pool while bytes are in flight,
// given back once the source has nothing more, so an idle direction holds none (on
// Windows it keeps one, see pump_windows.cpp).
#include <memory>
#include <utility>
#include <vector>

#include "proxy/relay.hpp"

namespace corvane::proxy {

namespace {

// Idle buffers kept per thread for the next burst; more are freed.
constexpr std::size_t kPooledBuffersPerThread = 64;

class BufferPool {
 public:
  char* acquire() {
    if (free_.empty()) return new char[kCopyBufferSize];
    char* b = free_.back().release();
    free_.pop_back();
    return b;
  }
  void release(char* b) {
    if (free_.size() < kPooledBuffersPerThread) {
      free_.emplace_back(b);
    } else {
      delete[] b;
    }
  }

 private:
  std::vector<std::unique_ptr<char[]>> free_;
};

// Per thread, since a relay's handlers all run on its executor's one thread.
BufferPool& threadBuffers() {
  thread_local BufferPool pool;
  return pool;
}

}  // namespace

void Relay::acquireBuffer(Direction& d) {
  if (d.buffer == nullptr) d.buffer = threadBuffers().acquire();
}

void Relay::releaseBuffer(Direction& d) {
  if (d.buffer == nullptr) return;
  if (std::exchange(d.bufferOwned, false)) {
    delete[] d.buffer;
  } else {
    threadBuffers().release(d.buffer);
  }
  d.buffer = nullptr;
}

}  // namespace corvane::proxy
