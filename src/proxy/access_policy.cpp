/*
 * Decides whether a login, a ping or a connection to an unknown host may go on, from rule tables
 * built once in the constructor. Each check asks the top-level deny list before anything of the
 * server's, and the first rule that refuses picks the message. The messages are views, kept valid
 * by the record held in cfg_.
 */
#include "proxy/access_policy.hpp"

#include <utility>

namespace corvane::proxy {

AccessPolicy::AccessPolicy(config::ConfigPtr cfg) : cfg_(std::move(cfg)), deny_(cfg_->Deny) {
  for (const config::Server& server : cfg_->Servers) {
    // A server without rules gets no entry, and rulesOf answers for it with the empty tables of
    // none_.
    if (server.Deny.empty() && server.Allow.empty()) continue;
    servers_.emplace(server.Name, ServerRules{access::RuleTable(server.Deny), access::RuleTable(server.Allow)});
  }
}

const AccessPolicy::ServerRules& AccessPolicy::rulesOf(const config::Server& server) const {
  const auto found = servers_.find(server.Name);
  return found == servers_.end() ? none_ : found->second;
}

AccessDecision AccessPolicy::login(const config::Server& server, std::optional<std::string_view> name,
                                   const boost::asio::ip::address& player) const {
  if (deny_.matches(name, player)) return {AccessDecision::Denied, cfg_->denyMessage()};
  const ServerRules& rules = rulesOf(server);
  if (rules.deny.matches(name, player)) return {AccessDecision::Denied, cfg_->denyMessage(server)};
  // An empty allow list restricts nobody in normal running but lets nobody past maintenance:
  // allowed is then false, which the maintenance check refuses and the last check ignores.
  const bool allowed = !rules.allow.empty() && rules.allow.matches(name, player);
  if (server.Maintenance && !allowed) return {AccessDecision::Maintenance, server.maintenanceMessage()};
  if (!rules.allow.empty() && !allowed) return {AccessDecision::Denied, cfg_->denyMessage(server)};
  return {};
}

AccessDecision AccessPolicy::ping(const config::Server& server, const boost::asio::ip::address& player) const {
  if (deny_.matchesAddress(player)) return {AccessDecision::Denied, cfg_->denyMessage()};
  if (rulesOf(server).deny.matchesAddress(player)) return {AccessDecision::Denied, cfg_->denyMessage(server)};
  if (server.Maintenance) return {AccessDecision::Maintenance, server.maintenanceMessage()};
  return {};
}

AccessDecision AccessPolicy::unknownHost(const boost::asio::ip::address& player) const {
  if (deny_.matchesAddress(player)) return {AccessDecision::Denied, cfg_->denyMessage()};
  return {};
}

bool AccessPolicy::decidesByName(const config::Server& server) const {
  const ServerRules& rules = rulesOf(server);
  return deny_.holdsNames() || rules.deny.holdsNames() || rules.allow.holdsNames();
}

}  // namespace corvane::proxy
