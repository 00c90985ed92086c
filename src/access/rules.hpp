// Access rules: lists of player names, addresses and address ranges that a login or a
// ping is matched against. A list is turned into a table once, when the configuration
// record holding it is put in force, so that each check costs a few hash lookups however
// long the list is.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include <boost/asio/ip/address.hpp>

namespace corvane::access {

// A list entry: the name of a player, or an address or address range in CIDR form.
enum class EntryKind { PlayerName, Address };

// What entry is, or nullopt when it is neither: a player name is 1 to 16 letters (A to Z
// in either case), digits and underscores; an address or range is as net::ParseIpRange
// reads it.
std::optional<EntryKind> ClassifyEntry(std::string_view entry);

namespace detail {

// An IPv6 network's first bits, masked to its prefix length.
struct V6Network {
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  bool operator==(const V6Network&) const = default;
};
struct V6NetworkHash {
  std::size_t operator()(const V6Network& network) const noexcept;
};

}  // namespace detail

// One list of entries, ready for matching. Names match whatever their letters' case; an
// IPv4 entry matches an IPv4-mapped IPv6 address too; an IPv6 address matches by itself.
class RuleTable {
 public:
  RuleTable() = default;
  // Entries that are neither kind are left out (the configuration refuses them first).
  explicit RuleTable(std::span<const std::string> entries);

  bool empty() const noexcept { return names_.empty() && v4_.empty() && v6_.empty(); }
  bool holdsNames() const noexcept { return !names_.empty(); }

  // Whether a player of this name (none when unknown: it matches no name entry) at this
  // address matches an entry.
  bool matches(std::optional<std::string_view> name, const boost::asio::ip::address& address) const;
  bool matchesAddress(const boost::asio::ip::address& address) const;

 private:
  // The networks of one prefix length, masked to it.
  template <class Key, class Hash = std::hash<Key>>
  struct Prefixed {
    int prefix = 0;
    std::unordered_set<Key, Hash> networks;
  };

  std::unordered_set<std::string> names_;    // in lower case
  std::vector<Prefixed<std::uint32_t>> v4_;  // longest prefix first
  std::vector<Prefixed<detail::V6Network, detail::V6NetworkHash>> v6_;
};

}  // namespace corvane::access
