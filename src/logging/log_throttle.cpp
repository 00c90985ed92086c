#include "logging/log_throttle.hpp"

#include <iterator>
#include <utility>

namespace corvane::logging {

LogThrottle::LogThrottle(std::chrono::steady_clock::duration interval, std::size_t capacity, Now now)
    : interval_(interval), capacity_(capacity), now_(std::move(now)) {}

std::optional<std::int64_t> LogThrottle::Admit(std::string_view key) {
  const auto now = now_();
  core::MutexLock lock(mu_);
  // A heterogeneous find would spare this copy; the lines held back are rare next to
  // the work that produced them, and the key is short.
  std::string owned(key);
  if (auto it = entries_.find(owned); it != entries_.end()) return admitEntry(it->second, now);
  if (entries_.size() >= capacity_) dropExpired(now);
  if (entries_.size() >= capacity_) {
    if (!overflow_) {
      overflow_ = Entry{now, 0};
      return 0;
    }
    return admitEntry(*overflow_, now);
  }
  entries_.emplace(std::move(owned), Entry{now, 0});
  return 0;
}

std::optional<std::int64_t> LogThrottle::admitEntry(Entry& entry, std::chrono::steady_clock::time_point now) {
  if (now - entry.last < interval_) {
    ++entry.suppressed;
    return std::nullopt;
  }
  entry.last = now;
  return std::exchange(entry.suppressed, 0);
}

void LogThrottle::dropExpired(std::chrono::steady_clock::time_point now) {
  // At most one sweep an interval: a full table of fresh keys would otherwise be walked
  // for every new key.
  if (swept_ && now - *swept_ < interval_) return;
  swept_ = now;
  std::erase_if(entries_, [&](const auto& item) { return now - item.second.last >= interval_; });
}

std::size_t LogThrottle::sizeForTest() const {
  core::MutexLock lock(mu_);
  return entries_.size();
}

}  // namespace corvane::logging
