// Holding back repeated log lines: per key at most one line an interval, the next line
// that goes out telling how many were left out.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/mutex.hpp"

namespace corvane::logging {

// A keyed log-line limiter, safe for use from many threads. Keys are whatever makes two
// lines "the same line" to a reader (for example a server name and an error text).
//
// Memory is bounded by `capacity` keys: when the table is full, keys whose interval has
// passed are dropped first (their next line would go out anyway; a count they still
// held is lost), and when none has, every further new key shares one overflow entry, so
// keys made up by a hostile peer cost at most `capacity` entries and still stay limited.
class LogThrottle {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::size_t kDefaultCapacity = 4096;

  explicit LogThrottle(std::chrono::steady_clock::duration interval = std::chrono::seconds(1),
                       std::size_t capacity = kDefaultCapacity, Now now = std::chrono::steady_clock::now);
  LogThrottle(const LogThrottle&) = delete;
  LogThrottle& operator=(const LogThrottle&) = delete;

  // Whether a line for `key` may go out now. Nothing when it is to be left out (it is
  // counted); otherwise the number of lines for the key left out since the last one that
  // went out, which the caller writes as suppressed=N when it is above 0.
  std::optional<std::int64_t> Admit(std::string_view key);

  // Keys currently held, the overflow entry not included.
  std::size_t sizeForTest() const;

 private:
  struct Entry {
    std::chrono::steady_clock::time_point last;  // when the last line went out
    std::int64_t suppressed = 0;                 // left out since then
  };
  std::optional<std::int64_t> admitEntry(Entry& entry, std::chrono::steady_clock::time_point now) REQUIRES(mu_);
  void dropExpired(std::chrono::steady_clock::time_point now) REQUIRES(mu_);

  const std::chrono::steady_clock::duration interval_;
  const std::size_t capacity_;
  const Now now_;
  mutable core::Mutex mu_;  // never held while logging
  std::unordered_map<std::string, Entry> entries_ GUARDED_BY(mu_);
  std::optional<Entry> overflow_ GUARDED_BY(mu_);
  std::optional<std::chrono::steady_clock::time_point> swept_ GUARDED_BY(mu_);  // the last dropExpired walk
};

}  // namespace corvane::logging
