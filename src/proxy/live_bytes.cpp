/*
 * Adds up the shards with relaxed loads, so a sum taken while relays run may miss additions still
 * under way.
 */
#include "proxy/live_bytes.hpp"

namespace corvane::proxy {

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
