// Bytes moved by relays as they move, for the history: the traffic counters of Stats
// take a relay's bytes only when it ends, which would chart a long relay as one spike.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>

namespace corvane::proxy {

// Two running sums split into per-thread shards, so that the relay's add stays a relaxed
// addition to a cache line that its own thread alone writes (as long as there are no
// more threads than shards; beyond that two threads share one, still correct). Readers
// sum the shards; the sums only ever grow.
class LiveBytes {
 public:
  static constexpr std::size_t kShards = 32;

  struct alignas(64) Shard {
    std::atomic<std::int64_t> in{0};   // from players to the backends
    std::atomic<std::int64_t> out{0};  // from the backends to players
  };

  // One worker's shard (Worker::liveShard); the reference stays valid as long as this
  // object.
  Shard& shard(std::size_t index) noexcept { return shards_[index % kShards]; }

  std::int64_t in() const noexcept;
  std::int64_t out() const noexcept;

 private:
  std::array<Shard, kShards> shards_;
};

}  // namespace corvane::proxy
