// What a configuration's domains leave to the order of the servers or can never match,
// found in the form the router compares names in. The -check option reports them; the
// router itself routes such configurations all the same.
#pragma once

#include <string>
#include <vector>

#include "config/config.hpp"

namespace corvane::router {

// A name, in the router's form (ConfiguredName), that two servers list: the router
// sends it to first, the earlier server in the configuration, never to second.
struct ClaimedTwice {
  std::string domain;
  const config::Server* first;
  const config::Server* second;
};

// Every name that a later server lists after an earlier one did, wildcards included
// ("*.Example.com." and "*.example.com" are one name): one entry for each later server
// that claims it, in configuration order, each paired with the first claimer. A name a
// server lists twice itself is no clash. The pointers point into cfg.
std::vector<ClaimedTwice> DomainsClaimedTwice(const config::Config& cfg);

// A domain, as the configuration writes it, that ends in ":port" (a colon and decimal
// digits, "[v6]:port" included): a player's typed address never carries the port, so
// the router never matches it.
struct HoldsPort {
  std::string domain;
  const config::Server* server;
};

// Every such domain, in configuration order. The pointers point into cfg.
std::vector<HoldsPort> DomainsHoldingPort(const config::Config& cfg);

}  // namespace corvane::router
