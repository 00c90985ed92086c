#include "router/claims.hpp"

#include <algorithm>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "core/host_port.hpp"
#include "router/router.hpp"

namespace corvane::router {

std::vector<ClaimedTwice> DomainsClaimedTwice(const config::Config& cfg) {
  std::vector<ClaimedTwice> clashes;
  std::unordered_map<std::string, const config::Server*> firstClaim;
  for (const config::Server& srv : cfg.Servers) {
    std::unordered_set<std::string> own;  // a name this server repeats is reported once
    for (const std::string& domain : srv.Domains) {
      std::string name = ConfiguredName(domain);
      if (!own.insert(name).second) continue;
      const auto [it, first] = firstClaim.try_emplace(name, &srv);
      if (!first) clashes.push_back(ClaimedTwice{std::move(name), it->second, &srv});
    }
  }
  return clashes;
}

std::vector<HoldsPort> DomainsHoldingPort(const config::Config& cfg) {
  std::vector<HoldsPort> found;
  for (const config::Server& srv : cfg.Servers) {
    for (const std::string& domain : srv.Domains) {
      // The router's form, so "host:25565." holds a port too.
      const Result<core::HostPort> split = core::SplitHostPort(ConfiguredName(domain));
      if (!split) continue;  // no colon, or colons of an IPv6 literal without a port
      const std::string_view port = split->port;
      if (!port.empty() && std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        found.push_back(HoldsPort{domain, &srv});
      }
    }
  }
  return found;
}

}  // namespace corvane::router
