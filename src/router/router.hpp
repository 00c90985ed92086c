// The host router: which configured server a typed server address belongs to.
//
// Exact names are looked up first; then wildcard names "*.suffix", the longest suffix
// first. An exact name always wins over a wildcard.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "config/config.hpp"
#include "core/text_map.hpp"

namespace corvane::router {

// The normal form of a typed address: everything from the first NUL byte on is dropped,
// then every trailing "." is removed, then the text is lower-cased (ASCII letters
// directly, other characters by the Unicode simple lower-case mapping, each byte that
// is not part of valid UTF-8 replaced by U+FFFD). Nothing is trimmed.
std::string Normalize(std::string_view typed);

// The form the router keeps a configured domain in: every trailing "." removed, then
// lower-cased as Normalize does, but not cut at a NUL byte. Two domains with the same
// form are the same name to the router, wildcards ("*.suffix") included.
std::string ConfiguredName(std::string_view domain);

// An immutable routing table built from one configuration record. Safe to use from any
// number of threads at once.
//
// The router shares ownership of the record it was built from, so every Server it
// returns stays valid for as long as the router (or anyone else holding the record)
// lives. A connection that must outlive the router in force takes MatchShared instead.
class Router {
 public:
  // Builds the table from cfg, which must not be null. Configured names are kept in
  // their ConfiguredName form. A name claimed by several servers goes to the first;
  // duplicated wildcards are kept in configuration order.
  static std::shared_ptr<const Router> New(config::ConfigPtr cfg);

  // The server the typed address belongs to, or nullptr. The pointer is valid while
  // this router or its configuration record is alive.
  const config::Server* Match(std::string_view typed) const;

  // Like Match, but the result shares ownership of the configuration record, so it
  // stays valid after the router and the record in force have been replaced.
  std::shared_ptr<const config::Server> MatchShared(std::string_view typed) const;

  // The configuration record this router was built from.
  const config::ConfigPtr& config() const { return cfg_; }

 private:
  struct wildcard {
    std::string suffix;  // the domain without its "*": begins with "." and has 2+ bytes
    const config::Server* srv;
  };

  explicit Router(config::ConfigPtr cfg);

  const config::Server* matchNormalized(std::string_view name) const;

  config::ConfigPtr cfg_;
  core::TextMap<const config::Server*> exact_;
  std::vector<wildcard> wild_;  // longest suffix first; equal lengths in configuration order
};

}  // namespace corvane::router
