/*
 * Keeps recent samples in fixed-size rings, an hour ring and a day ring per track. Record passes
 * each new sample to add, which stores it in the hour ring and merges it into a pending minute
 * that later moves to the day ring. Readers get copies made under the same mutex, so they see a
 * Record either whole or not at all. A running byte count decides which rings a new server gets.
 */
#include "history/history.hpp"

#include <algorithm>
#include <set>

namespace corvane::history {

namespace {

// The minute a sample belongs to, as unix seconds of its start.
std::int64_t minuteOf(std::int64_t t) { return t - (((t % 60) + 60) % 60); }

// Counts add up, gauges take the later value.
void rollInto(Sample& minute, const Sample& s) {
  minute.connections += s.connections;
  minute.bytesIn += s.bytesIn;
  minute.bytesOut += s.bytesOut;
  minute.active = s.active;
  minute.online = s.online;
  minute.latencyMs = s.latencyMs;
  minute.up = s.up;
  minute.state = s.state;
}

}  // namespace

Ring::Ring(std::size_t capacity) : slots_(capacity) {}

void Ring::push(const Sample& s) {
  if (slots_.empty()) return;
  slots_[next_] = s;
  next_ = (next_ + 1) % slots_.size();
  size_ = std::min(size_ + 1, slots_.size());
}

std::vector<Sample> Ring::samples() const {
  std::vector<Sample> out;
  out.reserve(size_);
  // Once the ring is full, next_ is the oldest slot; until then the oldest is slot 0. With 4
  // slots, 2 samples and next_ at 2, (2 + 4 - 2) % 4 gives 0. The max avoids a modulus of zero for
  // a ring without slots.
  const std::size_t first = (next_ + slots_.size() - size_) % std::max<std::size_t>(slots_.size(), 1);
  for (std::size_t i = 0; i < size_; ++i) out.push_back(slots_[(first + i) % slots_.size()]);
  return out;
}

History::History(Options options) : options_(options), totals_{Ring(kHourSamples), Ring(kDayMinutes), std::nullopt} {
  bytes_ = totals_.hour.bytes() + totals_.day.bytes();
}

std::size_t History::seriesBytes(bool withDay) const {
  return (kHourSamples + (withDay ? kDayMinutes : 0)) * sizeof(Sample);
}

void History::add(Track& track, const Sample& s) {
  track.hour.push(s);
  if (track.day.capacity() == 0) return;
  if (track.minute && minuteOf(track.minute->t) != minuteOf(s.t)) {
    track.day.push(*track.minute);
    track.minute.reset();
  }
  if (!track.minute) {
    track.minute = s;
    track.minute->t = minuteOf(s.t);
  } else {
    rollInto(*track.minute, s);
  }
}

void History::Record(const Sample& totals, const std::vector<std::pair<std::string, Sample>>& servers) {
  std::set<std::string_view> configured;
  for (const auto& entry : servers) configured.insert(entry.first);
  core::MutexLock lock(mu_);
  add(totals_, totals);
  // Dropped names go first, so the bytes they free are available to new names in the same call.
  for (auto it = servers_.begin(); it != servers_.end();) {
    if (configured.contains(it->first)) {
      ++it;
      continue;
    }
    bytes_ -= it->second.hour.bytes() + it->second.day.bytes();
    it = servers_.erase(it);
  }
  for (const auto& [name, sample] : servers) {
    auto it = servers_.find(name);
    if (it == servers_.end()) {
      // A server needs 72,000 bytes with a day ring, 14,400 without. The choice is made once, when
      // the track is created: a server given the hour alone stays so while it is configured, but
      // one that got nothing is tried again at the next Record.
      const bool withDay = bytes_ + seriesBytes(true) <= options_.memoryCap;
      if (!withDay && bytes_ + seriesBytes(false) > options_.memoryCap) continue;
      it = servers_.emplace(name, Track{Ring(kHourSamples), Ring(withDay ? kDayMinutes : 0), std::nullopt}).first;
      bytes_ += it->second.hour.bytes() + it->second.day.bytes();
    }
    add(it->second, sample);
  }
}

// The minute still being rolled up is left out, so the day ends before the newest hour samples.
Series History::copy(const Track& track) { return Series{track.hour.samples(), track.day.samples()}; }

Series History::Totals() const {
  core::MutexLock lock(mu_);
  return copy(totals_);
}

std::vector<std::pair<std::string, Series>> History::Servers() const {
  core::MutexLock lock(mu_);
  std::vector<std::pair<std::string, Series>> out;
  out.reserve(servers_.size());
  for (const auto& [name, track] : servers_) out.emplace_back(name, copy(track));
  return out;
}

std::optional<Series> History::Server(std::string_view name) const {
  core::MutexLock lock(mu_);
  auto it = servers_.find(name);
  if (it == servers_.end()) return std::nullopt;
  return copy(it->second);
}

std::size_t History::memoryBytesForTest() const {
  core::MutexLock lock(mu_);
  return bytes_;
}

}  // namespace corvane::history
