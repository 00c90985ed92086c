/*
 * Turns a player's address into a group key and limits each group by rate and by open connections.
 * ConnRate keeps token buckets in a list ordered by use, with an index into it, both under one
 * mutex. ConnCount keeps a count per group in locked stripes; Acquire raises it and the returned
 * Slot's destructor lowers it.
 */
#include "proxy/address_limits.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/ip/address_v6.hpp>

namespace corvane::proxy {

namespace {

// Every bucket is full two seconds after its last use, whatever the rate: the burst is
// twice the rate.
constexpr auto kRefillTime = std::chrono::seconds(2);

}  // namespace

std::string PeerGroup(const boost::asio::ip::address& address, int ipv6Prefix, std::string text) {
  if (!address.is_v6() || ipv6Prefix >= 128) return text;
  const auto v6 = address.to_v6();
  if (v6.is_v4_mapped()) return text;
  auto bytes = v6.to_bytes();
  const int prefix = std::max(ipv6Prefix, 0);
  // Clears the bits after the prefix, highest bit of each byte first. With a prefix of 60, bit 60
  // is mask 0x08 of byte 7, so 2001:db8:0:1f::1 becomes 2001:db8:0:10::/60.
  for (int bit = prefix; bit < 128; ++bit) bytes[bit / 8] &= static_cast<unsigned char>(~(0x80u >> (bit % 8)));
  return boost::asio::ip::address_v6(bytes).to_string() + "/" + std::to_string(prefix);
}

ConnRate::ConnRate(std::size_t capacity, Now now)
    : capacity_(std::max<std::size_t>(capacity, 1)), now_(std::move(now)) {}

bool ConnRate::Admit(const std::string& group, std::int64_t rate) {
  const auto now = now_();
  const double perSecond = static_cast<double>(rate);
  const double burst = 2 * perSecond;
  core::MutexLock lock(mu_);
  dropRefilled(now);
  if (auto it = index_.find(group); it != index_.end()) {
    Bucket& bucket = *it->second;
    const double elapsed = std::chrono::duration<double>(now - bucket.last).count();
    // At a rate of 5 the burst is 10, and an empty bucket has one token again after 0.2 seconds.
    // The cap also cuts a bucket down when the rate was lowered.
    bucket.tokens = std::min(burst, bucket.tokens + elapsed * perSecond);
    bucket.last = now;
    // Splicing moves the node without invalidating its iterator, so index_ needs no update.
    lru_.splice(lru_.begin(), lru_, it->second);
    if (bucket.tokens < 1) return false;
    bucket.tokens -= 1;
    return true;
  }
  if (lru_.size() >= capacity_) {
    // The index entry goes first, because its key views the string inside the bucket.
    index_.erase(lru_.back().group);
    lru_.pop_back();
  }
  lru_.push_front(Bucket{group, burst - 1, now});
  index_.emplace(lru_.front().group, lru_.begin());
  return true;
}

void ConnRate::dropRefilled(std::chrono::steady_clock::time_point now) {
  while (!lru_.empty() && now - lru_.back().last >= kRefillTime) {
    index_.erase(lru_.back().group);
    lru_.pop_back();
  }
}

std::size_t ConnRate::sizeForTest() const {
  core::MutexLock lock(mu_);
  return lru_.size();
}

ConnCount::Slot::Slot(Slot&& other) noexcept
    : count_(std::exchange(other.count_, nullptr)), group_(std::move(other.group_)) {}

ConnCount::Slot::~Slot() {
  if (count_ != nullptr) count_->release(group_);
}

ConnCount::Stripe& ConnCount::stripeOf(std::string_view group) {
  return stripes_[std::hash<std::string_view>{}(group) % kStripes];
}

std::optional<ConnCount::Slot> ConnCount::Acquire(const std::string& group, std::int64_t limit) {
  {
    Stripe& stripe = stripeOf(group);
    core::MutexLock lock(stripe.mu);
    auto it = stripe.open.find(group);
    const std::int64_t count = it == stripe.open.end() ? 0 : it->second;
    // Checked under the same lock as the increment, so two connections cannot both take the last
    // place; a refused group leaves no entry behind.
    if (limit > 0 && count >= limit) return std::nullopt;
    if (it == stripe.open.end()) {
      stripe.open.emplace(group, 1);
    } else {
      ++it->second;
    }
  }
  return Slot(*this, group);
}

void ConnCount::release(const std::string& group) {
  Stripe& stripe = stripeOf(group);
  core::MutexLock lock(stripe.mu);
  auto it = stripe.open.find(group);
  if (it == stripe.open.end()) return;
  if (--it->second < 1) stripe.open.erase(it);
}

// Locks one stripe at a time, so under load the sum is no snapshot of a single moment.
std::size_t ConnCount::groupsForTest() const {
  std::size_t groups = 0;
  for (const Stripe& stripe : stripes_) {
    core::MutexLock lock(stripe.mu);
    groups += stripe.open.size();
  }
  return groups;
}

}  // namespace corvane::proxy
