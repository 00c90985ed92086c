// The typed addresses that matched no configured server: how an operator finds a name
// that points at the proxy but was never configured.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>
#include <string_view>
#include <vector>

#include "core/mutex.hpp"
#include "core/text_map.hpp"

namespace corvane::proxy {

// The most recent distinct addresses, each with how often it was typed and when last.
// Bounded: however many different names arrive, it holds at most `capacity` entries,
// forgetting the one seen longest ago. Safe for use from any number of threads; the lock
// is held only for the map and list operations.
class UnknownHosts {
 public:
  static constexpr std::size_t kDefaultCapacity = 100;
  // Longest address kept; the game's handshake allows 255 characters, and a longer one
  // is cut there.
  static constexpr std::size_t kMaxHostBytes = 255 * 4;

  struct Entry {
    std::string host;
    std::int64_t count = 0;
    std::chrono::system_clock::time_point lastSeen{};

    bool operator==(const Entry&) const = default;
  };

  explicit UnknownHosts(std::size_t capacity = kDefaultCapacity);
  UnknownHosts(const UnknownHosts&) = delete;
  UnknownHosts& operator=(const UnknownHosts&) = delete;

  // Notes one attempt with an address typed as it arrived: it is put in the router's
  // normal form first, so "Play.Example.com." and "play.example.com" are one entry.
  void Record(std::string_view typed);
  // The same with an address already in normal form and the moment given, so that a
  // test controls the order of the entries.
  void recordForTest(std::string_view host, std::chrono::system_clock::time_point now) { record(host, now); }

  // Most recently seen first.
  std::vector<Entry> Snapshot() const;

 private:
  void record(std::string_view host, std::chrono::system_clock::time_point now);

  const std::size_t capacity_;
  mutable core::Mutex mu_;
  std::list<Entry> recent_ GUARDED_BY(mu_);  // most recent first
  core::TextMap<std::list<Entry>::iterator> index_ GUARDED_BY(mu_);
};

}  // namespace corvane::proxy
