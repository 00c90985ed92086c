// The per-address limits on players: which addresses count as one, the rate at which
// one such group may open new connections, and how many it holds open at once.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

#include "core/mutex.hpp"

namespace corvane::proxy {

// The key under which a player's address is counted by the per-address limits.
// IPv4 addresses, IPv4-mapped IPv6 ones among them, count one by one; an IPv6 address
// counts with every address sharing its first `ipv6Prefix` bits (1 to 128), as the
// network text "2001:db8::/64". `text` is net::IpText(address), given back unchanged
// when the address is its own group (IPv4, or a prefix of 128), so that the default
// costs nothing.
std::string PeerGroup(const boost::asio::ip::address& address, int ipv6Prefix, std::string text);

// Token buckets of new connections per address group, safe for use from many threads.
// A group may open `rate` connections a second, with a burst of twice that.
//
// A bucket untouched for two seconds has refilled (a burst of 2 × rate refills at rate
// tokens a second), so it is dropped: it means the same as no bucket. The table holds at
// most `capacity` buckets; a new group beyond that evicts the bucket seen longest ago,
// which is also the fullest, since every bucket refills at the same rate. So addresses a
// hostile peer makes up (random IPv6 sources) cost at most `capacity` buckets, at the
// price of fresh bursts for the groups evicted.
class ConnRate {
 public:
  using Now = std::function<std::chrono::steady_clock::time_point()>;

  static constexpr std::size_t kDefaultCapacity = 16384;

  explicit ConnRate(std::size_t capacity = kDefaultCapacity, Now now = std::chrono::steady_clock::now);
  ConnRate(const ConnRate&) = delete;
  ConnRate& operator=(const ConnRate&) = delete;

  // Takes a token for one new connection of `group`; false when its bucket is empty.
  // `rate` must be above 0; it is read at every call, so a new configuration applies to
  // the buckets already held.
  bool Admit(const std::string& group, std::int64_t rate);

  // Buckets currently held.
  std::size_t sizeForTest() const;

 private:
  struct Bucket {
    std::string group;
    double tokens = 0;
    std::chrono::steady_clock::time_point last;  // when tokens was worked out
  };
  using Lru = std::list<Bucket>;  // most recently seen first

  void dropRefilled(std::chrono::steady_clock::time_point now) REQUIRES(mu_);

  const std::size_t capacity_;
  const Now now_;
  mutable core::Mutex mu_;
  Lru lru_ GUARDED_BY(mu_);
  std::unordered_map<std::string_view, Lru::iterator> index_ GUARDED_BY(mu_);  // keys view the buckets' group
};

// The connections each address group holds open at once, safe for use from many
// threads. A group is held only while it has a slot, so the table is as large as the
// groups with open connections. The table is split by the group's hash into stripes with
// a lock each, so that workers counting players of different addresses do not wait for
// one process-wide lock; a group's count lives in one stripe and stays exact.
class ConnCount {
 public:
  // One connection's place in its group's count, given back when the slot goes;
  // movable, so that a relay can take it over from the handler. A default slot holds
  // nothing. The ConnCount must outlive every slot it gave.
  class Slot {
   public:
    Slot() = default;
    Slot(Slot&& other) noexcept;
    Slot& operator=(Slot&&) = delete;
    ~Slot();

   private:
    friend class ConnCount;
    Slot(ConnCount& count, std::string group) : count_(&count), group_(std::move(group)) {}

    ConnCount* count_ = nullptr;
    std::string group_;
  };

  ConnCount() = default;
  ConnCount(const ConnCount&) = delete;
  ConnCount& operator=(const ConnCount&) = delete;

  // A slot for one more connection of `group`; nullopt when `limit` is above 0 and the
  // group holds that many already. A limit of 0 or below admits every connection, which
  // is counted all the same, so a lower limit applies at once to what is open.
  std::optional<Slot> Acquire(const std::string& group, std::int64_t limit);

  // Groups currently holding a slot.
  std::size_t groupsForTest() const;

 private:
  static constexpr std::size_t kStripes = 16;

  // One part of the table, on a cache line of its own.
  struct alignas(64) Stripe {
    mutable core::Mutex mu;
    std::unordered_map<std::string, std::int64_t> open GUARDED_BY(mu);
  };

  Stripe& stripeOf(std::string_view group);
  void release(const std::string& group);

  std::array<Stripe, kStripes> stripes_;
};

}  // namespace corvane::proxy
