#include "proxy/worker.hpp"

#include <atomic>

#include "proxy/live_bytes.hpp"

namespace corvane::proxy {

namespace {

// Idle buffers kept per worker for the next burst; more are freed.
constexpr std::size_t kPooledBuffersPerWorker = 64;

}  // namespace

char* BufferPool::acquire() {
  if (free_.empty()) return new char[kCopyBufferSize];
  char* b = free_.back().release();
  free_.pop_back();
  return b;
}

void BufferPool::release(char* b) {
  if (free_.size() < kPooledBuffersPerWorker) {
    free_.emplace_back(b);
  } else {
    delete[] b;
  }
}

Worker::Worker() {
  static std::atomic<std::size_t> nextShard{0};
  liveShard_ = nextShard.fetch_add(1, std::memory_order_relaxed) % LiveBytes::kShards;
}

Worker& Worker::Current() {
  // The one per-thread object of the relay wing: a worker is a thread running its
  // context, and this is what that thread keeps.
  thread_local Worker worker;
  return worker;
}

}  // namespace corvane::proxy
