// The access rules of one configuration record as the connection phases ask them: who
// may log in to a server, whose pings are refused, a server under maintenance. Built
// when a record is put in force, so that each check is a few lookups.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/asio/ip/address.hpp>

#include "access/rules.hpp"
#include "config/config.hpp"

namespace corvane::proxy {

struct AccessDecision {
  enum Verdict {
    Pass,
    Denied,       // a deny entry matched, or an allow list did not
    Maintenance,  // the server is under maintenance and the player is not on its allow list
  };
  Verdict verdict = Pass;
  std::string_view message;  // the refusal's text, from the record; empty for Pass

  bool passes() const noexcept { return verdict == Pass; }
};

// Immutable once built; shared by every connection of its record. Holds the record, so
// that the messages it gives stay valid as long as the policy does.
class AccessPolicy {
 public:
  explicit AccessPolicy(config::ConfigPtr cfg);

  // A login to server, in this order: the top-level deny, the server's deny, its
  // maintenance (which its allow list passes), its allow list.
  AccessDecision login(const config::Server& server, std::optional<std::string_view> name,
                       const boost::asio::ip::address& player) const;
  // A server-list ping of server: the address entries of both deny lists, then the
  // maintenance. A ping carries no name, so no name entry or allow list applies.
  AccessDecision ping(const config::Server& server, const boost::asio::ip::address& player) const;
  // A connection whose host no server claims: the top-level deny's address entries.
  AccessDecision unknownHost(const boost::asio::ip::address& player) const;

  // Whether a player's name can change what login decides for server: a name entry in
  // a deny or allow list that applies to it.
  bool decidesByName(const config::Server& server) const;

 private:
  struct ServerRules {
    access::RuleTable deny;
    access::RuleTable allow;
  };
  const ServerRules& rulesOf(const config::Server& server) const;

  config::ConfigPtr cfg_;
  access::RuleTable deny_;
  std::unordered_map<std::string, ServerRules> servers_;
  ServerRules none_;
};

}  // namespace corvane::proxy
