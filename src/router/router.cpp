#include "router/router.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

#include "core/text.hpp"

namespace corvane::router {
namespace {

std::string_view withoutTrailingDots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// Whether Normalize would give typed back unchanged: ASCII without capitals, NUL bytes
// or a trailing dot, which is what clients send. Such a name is matched as it is,
// without building a normalized copy for every connection.
bool inNormalForm(std::string_view typed) {
  if (!typed.empty() && typed.back() == '.') return false;
  return std::none_of(typed.begin(), typed.end(), [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == 0 || byte >= 0x80 || (c >= 'A' && c <= 'Z');
  });
}

}  // namespace

std::string Normalize(std::string_view typed) {
  // Without a NUL, find gives npos and the whole text stays. The cut must come before the dots go:
  // "A.example.\0x" becomes "A.example." and then "a.example".
  typed = typed.substr(0, typed.find('\0'));
  return core::LowerCase(withoutTrailingDots(typed));
}

std::string ConfiguredName(std::string_view domain) { return core::LowerCase(withoutTrailingDots(domain)); }

std::shared_ptr<const Router> Router::New(config::ConfigPtr cfg) {
  assert(cfg != nullptr);
  return std::shared_ptr<const Router>(new Router(std::move(cfg)));
}

Router::Router(config::ConfigPtr cfg) : cfg_(std::move(cfg)) {
  for (const config::Server& srv : cfg_->Servers) {
    for (const std::string& domain : srv.Domains) {
      // Trailing dots go before the wildcard test, so "*." is the exact name "*".
      std::string name = ConfiguredName(domain);
      if (name.size() >= 2 && name.starts_with("*.")) {
        wild_.push_back(wildcard{name.substr(1), &srv});
      } else {
        exact_.try_emplace(std::move(name), &srv);  // the first server keeps the name
      }
    }
  }
  std::stable_sort(wild_.begin(), wild_.end(),
                   [](const wildcard& a, const wildcard& b) { return a.suffix.size() > b.suffix.size(); });
}

const config::Server* Router::Match(std::string_view typed) const {
  if (inNormalForm(typed)) return matchNormalized(typed);
  return matchNormalized(Normalize(typed));
}

std::shared_ptr<const config::Server> Router::MatchShared(std::string_view typed) const {
  const config::Server* srv = Match(typed);
  if (srv == nullptr) return nullptr;
  // The aliasing constructor: points at srv but shares ownership with cfg_.
  return std::shared_ptr<const config::Server>(cfg_, srv);
}

const config::Server* Router::matchNormalized(std::string_view name) const {
  if (auto it = exact_.find(name); it != exact_.end()) return it->second;
  for (const wildcard& w : wild_) {
    // Strictly longer: the bare suffix ".example.com" is not a name below it.
    if (name.size() > w.suffix.size() && name.ends_with(w.suffix)) return w.srv;
  }
  return nullptr;
}

}  // namespace corvane::router
