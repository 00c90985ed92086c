// Traffic and health history kept in memory: one sample every 10 seconds per configured
// server and for the totals, the last hour at that resolution and the last 24 hours at
// one minute. Nothing is written to disk; a restart starts empty.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/mutex.hpp"

namespace corvane::history {

// Seconds between two samples.
inline constexpr std::int64_t kIntervalSecs = 10;
// Samples of the last hour, and minutes of the last day.
inline constexpr std::size_t kHourSamples = 3600 / kIntervalSecs;
inline constexpr std::size_t kDayMinutes = 24 * 60;
// What all series together may hold by default.
inline constexpr std::size_t kDefaultMemoryCap = 64 * 1024 * 1024;

// One interval of one series. Counts (connections, bytes) are what happened during the
// interval; gauges (active, online, latency, up) are the values at its end. Kept compact
// (sizeof is 40 bytes), so a server's hour and day together take 72,000 bytes.
struct Sample {
  std::int64_t t = 0;             // unix seconds at the start of the interval
  std::uint64_t bytesIn = 0;      // from players to the backends
  std::uint64_t bytesOut = 0;     // from the backends to players
  std::uint32_t active = 0;       // relays open
  std::uint32_t connections = 0;  // new connections
  std::uint32_t online = 0;       // players online as the last probe reported
  std::uint16_t latencyMs = 0;    // of the last probe, capped at 65,535
  bool up = false;                // the last probe succeeded
  // A server that sleeps: 1 + its wake::ServerState (up, starting, asleep); 0 for the
  // others and the totals.
  std::uint8_t state = 0;

  bool operator==(const Sample&) const = default;
};
static_assert(sizeof(Sample) == 40);

// A fixed-capacity ring of samples; the oldest gives way once it is full.
class Ring {
 public:
  explicit Ring(std::size_t capacity = 0);
  void push(const Sample& s);
  // Oldest first.
  std::vector<Sample> samples() const;
  std::size_t capacity() const { return slots_.size(); }
  std::size_t bytes() const { return slots_.capacity() * sizeof(Sample); }

 private:
  std::vector<Sample> slots_;
  std::size_t next_ = 0;
  std::size_t size_ = 0;
};

// The hour and the day of one series, oldest first. The day is empty for a series that
// did not get room for one under the memory cap.
struct Series {
  std::vector<Sample> hour;
  std::vector<Sample> day;
};

// Safe for use from any number of threads; the lock is held only while samples are
// copied in or out.
class History {
 public:
  struct Options {
    // What the rings of every series together may take, the totals' included. The
    // totals always have both rings. A server gets its day ring only while it fits, else the hour alone, else
    // (past the cap even for that) no history at all.
    std::size_t memoryCap = kDefaultMemoryCap;
  };

  History() : History(Options{}) {}
  explicit History(Options options);
  History(const History&) = delete;
  History& operator=(const History&) = delete;

  // Records one sampling moment. `servers` are the servers configured now, by name: a
  // name seen for the first time starts a fresh series, and the series of every name
  // not among them is dropped (so a renamed server starts fresh). The minute samples of
  // the day are the sums of the counts and the last gauges of the minute's samples,
  // stamped with the minute's start; a minute is rolled up when a sample of a later
  // minute arrives.
  void Record(const Sample& totals, const std::vector<std::pair<std::string, Sample>>& servers);

  Series Totals() const;
  // The series of every configured server, in ascending byte order of names.
  std::vector<std::pair<std::string, Series>> Servers() const;
  // One server's series; nothing when no series has that name.
  std::optional<Series> Server(std::string_view name) const;

  // Bytes held by the rings of all series.
  std::size_t memoryBytesForTest() const;

 private:
  struct Track {
    Ring hour;
    Ring day;
    std::optional<Sample> minute;  // the minute being rolled up
  };

  void add(Track& track, const Sample& s) REQUIRES(mu_);
  static Series copy(const Track& track);
  std::size_t seriesBytes(bool withDay) const;

  const Options options_;
  mutable core::Mutex mu_;
  Track totals_ GUARDED_BY(mu_);
  std::map<std::string, Track, std::less<>> servers_ GUARDED_BY(mu_);
  std::size_t bytes_ GUARDED_BY(mu_) = 0;
};

}  // namespace corvane::history
