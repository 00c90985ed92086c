// The configuration record in force together with what the connections build from it
// (the router, the access rules, the trusted balancers' ranges), published whole on a
// change and read by every connection, on every worker, at its start.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "config/config.hpp"
#include "core/mutex.hpp"
#include "net/ip_range.hpp"
#include "proxy/access_policy.hpp"
#include "proxy/dial.hpp"
#include "proxy/stats.hpp"
#include "router/router.hpp"

namespace corvane::proxy {

// One record and what was built from it; immutable once published, apart from the
// counters' addresses, which are looked up on first use.
class InForce {
 public:
  // Builds the router, the access rules and the trusted ranges from cfg (not null).
  explicit InForce(config::ConfigPtr cfg);
  InForce(const InForce&) = delete;
  InForce& operator=(const InForce&) = delete;

  const config::ConfigPtr& cfg() const noexcept { return cfg_; }
  const router::Router& router() const noexcept { return *router_; }
  const AccessPolicy& policy() const noexcept { return policy_; }
  // The configuration's trusted_proxies, parsed; null while the list is empty.
  const std::vector<net::IpRange>* trusted() const noexcept { return trusted_.get(); }

  // The counters of server, one of cfg()'s servers (as the router gives them): the
  // record stats gives for its name, asked for on the first call only, so that a
  // connection finds its server's record without the lock of Stats::server.
  serverStats& counters(const config::Server& server, Stats& stats) const;
  // The addresses of server (one of cfg()'s servers), parsed when this was built.
  const std::vector<BackendAddress>& backends(const config::Server& server) const;

 private:
  config::ConfigPtr cfg_;
  std::shared_ptr<const router::Router> router_;
  AccessPolicy policy_;
  std::unique_ptr<const std::vector<net::IpRange>> trusted_;
  std::vector<std::vector<BackendAddress>> backends_;  // one per server of cfg_, in its order
  // One per server of cfg_, in its order; null until first asked for. Threads that ask
  // at once store the same address.
  std::unique_ptr<std::atomic<serverStats*>[]> counters_;
};

// Holds the InForce in force, for readers on many threads.
//
// A shared handle read by every connection would make each read take a lock (as a
// std::atomic<std::shared_ptr> does) and each copy write the one reference count that
// all workers share, and that cache line would move between the workers' cores with
// each connection. Here each thread keeps its own handle to the bundle, with a reference
// count of its own, and takes the shared one again, under the lock, only when a change
// has been published: a read is one atomic load of a counter that changes only with the
// configuration.
class InForceCell {
 public:
  explicit InForceCell(std::shared_ptr<const InForce> first);
  InForceCell(const InForceCell&) = delete;
  InForceCell& operator=(const InForceCell&) = delete;

  // Puts next (not null) in force; a read on any thread that begins after this returns
  // sees next or a later one.
  void Publish(std::shared_ptr<const InForce> next);

  // The bundle in force. The handle shares ownership of it, so it stays valid for as
  // long as it is held, after later changes too; copies made on the calling thread
  // count on that thread's own reference count, which any thread may still drop. The
  // calling thread keeps a handle to the last bundle it read until its next read after
  // a change.
  std::shared_ptr<const InForce> Current() const;

 private:
  mutable core::Mutex mu_;
  std::shared_ptr<const InForce> bundle_ GUARDED_BY(mu_);
  // Changes with every Publish, to a value no other cell in the process has used, so
  // that a thread's handle is never taken for another cell's.
  std::atomic<std::uint64_t> generation_;
};

}  // namespace corvane::proxy
