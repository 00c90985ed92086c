// What one worker keeps for the relays it runs: the buffers and pipes their pumps borrow
// while bytes are in flight, the scratch buffer a small burst passes through, the
// worker's shard of the live byte sums, and the relays that the access log follows. A
// relay's handlers all run on its worker's one thread, so nothing here is shared or
// locked.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <vector>

#include "proxy/access_log.hpp"
#include "proxy/pipe_pool.hpp"

namespace corvane::proxy {

// A copy buffer's size: large enough for a full game chunk burst per read.
inline constexpr std::size_t kCopyBufferSize = 16 * 1024;

// Idle copy buffers kept for the next burst.
class BufferPool {
 public:
  char* acquire();
  void release(char* buffer);

 private:
  std::vector<std::unique_ptr<char[]>> free_;
};

class Worker {
 public:
  // The worker of the calling thread, made with its first use there.
  static Worker& Current();

  BufferPool& buffers() noexcept { return buffers_; }
  PipePool& pipes() noexcept { return pipes_; }
  char* scratch() noexcept { return scratch_.data(); }
  // The worker's shard of every LiveBytes: threads take shards in the order they first
  // ask, so a worker pool no larger than LiveBytes::kShards has one shard per worker.
  std::size_t liveShard() const noexcept { return liveShard_; }
  // The worker's relays that write an access log line when they end.
  LoggedRelays& loggedRelays() noexcept { return loggedRelays_; }

 private:
  Worker();

  BufferPool buffers_;
  PipePool pipes_;
  std::array<char, kCopyBufferSize> scratch_;
  std::size_t liveShard_;
  LoggedRelays loggedRelays_;
};

}  // namespace corvane::proxy
