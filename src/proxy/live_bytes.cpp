#include "proxy/live_bytes.hpp"

namespace corvane::proxy {

namespace {

// Threads take shards in the order they first ask, so a worker pool no larger than
// kShards has one shard per thread.
std::size_t threadShard() noexcept {
  static std::atomic<std::size_t> nextShard{0};
  thread_local const std::size_t shard = nextShard.fetch_add(1, std::memory_order_relaxed) % LiveBytes::kShards;
  return shard;
}

}  // namespace

LiveBytes::Shard& LiveBytes::local() noexcept { return shards_[threadShard()]; }

std::int64_t LiveBytes::in() const noexcept {
  std::int64_t sum = 0;
  for (const Shard& s : shards_) sum += s.in.load(std::memory_order_relaxed);
  return sum;
}

std::int64_t LiveBytes::out() const noexcept {
  std::int64_t sum = 0;
  for (const Shard& s : shards_) sum += s.out.load(std::memory_order_relaxed);
  return sum;
}

}  // namespace corvane::proxy
