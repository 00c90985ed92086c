/*
 * Sorts the textual entries of a list into hash sets, one for names and one per address family and
 * prefix length, and answers matches from them. The constructor and the lookups pass through the
 * same helpers, nameKey, v4Masked and v6Masked, so a stored key and a probed key compare equal
 * only while both sides normalise alike. A lookup tries the name first, then masks the address
 * once per stored prefix length until a set contains the result.
 */
#include "access/rules.hpp"

#include <algorithm>
#include <array>

#include "net/ip_range.hpp"

namespace corvane::access {

namespace ip = boost::asio::ip;

namespace {

constexpr std::size_t kLongestPlayerName = 16;

bool isNameCharacter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

bool isPlayerName(std::string_view text) {
  return !text.empty() && text.size() <= kLongestPlayerName && std::all_of(text.begin(), text.end(), isNameCharacter);
}

// The name in lower case, or nullopt when it holds a character no entry can hold.
std::optional<std::string> nameKey(std::string_view name) {
  if (!isPlayerName(name)) return std::nullopt;
  std::string key(name);
  for (char& c : key) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return key;
}

std::uint32_t v4Masked(const ip::address_v4& address, int prefix) {
  const std::uint32_t bits = address.to_uint();
  return prefix == 0 ? 0 : bits & (~std::uint32_t{0} << (32 - prefix));
}

// Takes prefixes outside 0 to 64, since v6Masked passes both halves unclamped.
std::uint64_t mask64(std::uint64_t bits, int prefix) {
  if (prefix <= 0) return 0;
  if (prefix >= 64) return bits;
  return bits & (~std::uint64_t{0} << (64 - prefix));
}

detail::V6Network v6Masked(const ip::address_v6& address, int prefix) {
  const std::array<unsigned char, 16> bytes = address.to_bytes();
  std::uint64_t high = 0;
  std::uint64_t low = 0;
  for (std::size_t i = 0; i < 8; ++i) high = high << 8 | bytes[i];
  for (std::size_t i = 8; i < 16; ++i) low = low << 8 | bytes[i];
  // For /48 the low half gets -16 and becomes 0; for /72 the high half stays whole and the low
  // half keeps its top 8 bits.
  return {mask64(high, prefix), mask64(low, prefix - 64)};
}

// The returned reference lasts only until the next push_back on tables, so callers insert through
// it at once.
template <class Tables>
auto& tableFor(Tables& tables, int prefix) {
  for (auto& table : tables) {
    if (table.prefix == prefix) return table.networks;
  }
  tables.push_back({prefix, {}});
  return tables.back().networks;
}

}  // namespace

std::optional<EntryKind> ClassifyEntry(std::string_view entry) {
  if (net::ParseIpRange(entry)) return EntryKind::Address;
  if (isPlayerName(entry)) return EntryKind::PlayerName;
  return std::nullopt;
}

std::size_t detail::V6NetworkHash::operator()(const V6Network& network) const noexcept {
  return std::hash<std::uint64_t>{}(network.high ^ (network.low * 0x9E3779B97F4A7C15ull));
}

RuleTable::RuleTable(std::span<const std::string> entries) {
  for (const std::string& entry : entries) {
    if (const auto range = net::ParseIpRange(entry)) {
      if (range->network.is_v4()) {
        tableFor(v4_, range->prefix).insert(v4Masked(range->network.to_v4(), range->prefix));
      } else {
        tableFor(v6_, range->prefix).insert(v6Masked(range->network.to_v6(), range->prefix));
      }
    } else if (auto key = nameKey(entry)) {
      names_.insert(std::move(*key));
    }
  }
  // Any hit suffices, so this order affects how soon a match is found, not the answer.
  const auto longestFirst = [](const auto& a, const auto& b) { return a.prefix > b.prefix; };
  std::sort(v4_.begin(), v4_.end(), longestFirst);
  std::sort(v6_.begin(), v6_.end(), longestFirst);
}

bool RuleTable::matches(std::optional<std::string_view> name, const ip::address& address) const {
  if (name && !names_.empty()) {
    // A name that cannot be a key is no failure: the address is still tried.
    if (const auto key = nameKey(*name); key && names_.contains(*key)) return true;
  }
  return matchesAddress(address);
}

bool RuleTable::matchesAddress(const ip::address& address) const {
  // The is_v4 test must come first, as to_v6 throws on an IPv4 address. Mapped addresses are
  // checked against v4_ alone.
  if (address.is_v4() || address.to_v6().is_v4_mapped()) {
    const ip::address_v4 v4 = address.is_v4() ? address.to_v4() : ip::make_address_v4(ip::v4_mapped, address.to_v6());
    return std::any_of(v4_.begin(), v4_.end(),
                       [&](const auto& table) { return table.networks.contains(v4Masked(v4, table.prefix)); });
  }
  const ip::address_v6 v6 = address.to_v6();
  return std::any_of(v6_.begin(), v6_.end(),
                     [&](const auto& table) { return table.networks.contains(v6Masked(v6, table.prefix)); });
}

}  // namespace corvane::access
