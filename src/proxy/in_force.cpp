#include "proxy/in_force.hpp"

#include <utility>

namespace corvane::proxy {

namespace {

// Entries were validated, so none is dropped.
std::unique_ptr<const std::vector<net::IpRange>> trustedRanges(const config::Config& cfg) {
  if (cfg.TrustedProxies.empty()) return nullptr;
  auto ranges = std::make_unique<std::vector<net::IpRange>>();
  for (const std::string& entry : cfg.TrustedProxies) {
    if (auto range = net::ParseIpRange(entry)) ranges->push_back(*range);
  }
  return ranges;
}

std::uint64_t freshGeneration() {
  // Counts from one: a thread that has read nothing yet holds zero, which no bundle has.
  static std::atomic<std::uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// The last bundle the calling thread read, with the generation it was read at.
struct ThreadHandle {
  std::uint64_t generation = 0;
  std::shared_ptr<const InForce> bundle;
};

}  // namespace

InForce::InForce(config::ConfigPtr cfg)
    : cfg_(std::move(cfg)),
      router_(router::Router::New(cfg_)),
      policy_(cfg_),
      trusted_(trustedRanges(*cfg_)),
      counters_(std::make_unique<std::atomic<serverStats*>[]>(cfg_->Servers.size())) {
  backends_.reserve(cfg_->Servers.size());
  for (const config::Server& server : cfg_->Servers) backends_.push_back(BackendAddresses(server.Addresses));
}

const std::vector<BackendAddress>& InForce::backends(const config::Server& server) const {
  return backends_[static_cast<std::size_t>(&server - cfg_->Servers.data())];
}

serverStats& InForce::counters(const config::Server& server, Stats& stats) const {
  const auto index = static_cast<std::size_t>(&server - cfg_->Servers.data());
  std::atomic<serverStats*>& slot = counters_[index];
  serverStats* record = slot.load(std::memory_order_acquire);
  if (record == nullptr) {
    record = &stats.server(server.Name);
    slot.store(record, std::memory_order_release);
  }
  return *record;
}

InForceCell::InForceCell(std::shared_ptr<const InForce> first)
    : bundle_(std::move(first)), generation_(freshGeneration()) {}

void InForceCell::Publish(std::shared_ptr<const InForce> next) {
  std::shared_ptr<const InForce> previous;
  {
    core::MutexLock lock(mu_);
    previous = std::exchange(bundle_, std::move(next));
  }
  // After the bundle: a reader that sees the new generation finds the new bundle.
  generation_.store(freshGeneration(), std::memory_order_release);
  // The previous bundle goes, if no one holds it, outside the lock.
}

std::shared_ptr<const InForce> InForceCell::Current() const {
  thread_local ThreadHandle handle;
  const std::uint64_t generation = generation_.load(std::memory_order_acquire);
  if (handle.generation != generation) {
    // The thread's own owner of the shared handle; what it gives out points at the
    // bundle but counts on this owner.
    std::shared_ptr<const InForce> shared;
    {
      core::MutexLock lock(mu_);
      shared = bundle_;
    }
    auto own = std::make_shared<const std::shared_ptr<const InForce>>(std::move(shared));
    const InForce* bundle = own->get();
    handle.bundle = std::shared_ptr<const InForce>(std::move(own), bundle);
    handle.generation = generation;
  }
  return handle.bundle;
}

}  // namespace corvane::proxy
