#include "proxy/unknown_hosts.hpp"

#include "router/router.hpp"

namespace corvane::proxy {

UnknownHosts::UnknownHosts(std::size_t capacity) : capacity_(capacity) {}

void UnknownHosts::Record(std::string_view typed) {
  std::string host = router::Normalize(typed.substr(0, kMaxHostBytes));
  record(host, std::chrono::system_clock::now());
}

void UnknownHosts::record(std::string_view host, std::chrono::system_clock::time_point now) {
  if (capacity_ == 0) return;
  core::MutexLock lock(mu_);
  if (auto it = index_.find(host); it != index_.end()) {
    recent_.splice(recent_.begin(), recent_, it->second);
    ++it->second->count;
    it->second->lastSeen = now;
    return;
  }
  if (recent_.size() >= capacity_) {
    index_.erase(recent_.back().host);
    recent_.pop_back();
  }
  recent_.push_front(Entry{std::string(host), 1, now});
  index_.emplace(recent_.front().host, recent_.begin());
}

std::vector<UnknownHosts::Entry> UnknownHosts::Snapshot() const {
  core::MutexLock lock(mu_);
  return {recent_.begin(), recent_.end()};
}

}  // namespace corvane::proxy
