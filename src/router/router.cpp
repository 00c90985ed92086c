#include "router/router.hpp"

#include <algorithm>
#include <cassert>
#include <utility>

#include <utf8proc.h>

namespace corvane::router {
namespace {

constexpr std::string_view kReplacementChar = "\xEF\xBF\xBD";  // U+FFFD in UTF-8

std::string_view withoutTrailingDots(std::string_view s) {
  while (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

bool isAscii(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Lower-cases code point by code point with the Unicode simple mapping (one code point
// for one: no "ẞ" -> "ss" style expansions).
std::string lowerCase(std::string_view s) {
  std::string out;
  if (isAscii(s)) {
    out.resize(s.size());
    std::transform(s.begin(), s.end(), out.begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
    return out;
  }

  out.reserve(s.size() + 8);
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(s.data());
  auto left = static_cast<utf8proc_ssize_t>(s.size());
  while (left > 0) {
    utf8proc_int32_t cp = 0;
    const utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n < 0) {
      // Each byte that does not start a valid sequence is replaced on its own, and
      // decoding resumes at the next byte.
      out += kReplacementChar;
      ++p;
      --left;
      continue;
    }
    utf8proc_uint8_t buf[4];
    const utf8proc_ssize_t len = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(len));
    p += n;
    left -= n;
  }
  return out;
}

}  // namespace

std::string Normalize(std::string_view typed) {
  typed = typed.substr(0, typed.find('\0'));
  return lowerCase(withoutTrailingDots(typed));
}

std::shared_ptr<const Router> Router::New(config::ConfigPtr cfg) {
  assert(cfg != nullptr);
  return std::shared_ptr<const Router>(new Router(std::move(cfg)));
}

Router::Router(config::ConfigPtr cfg) : cfg_(std::move(cfg)) {
  for (const config::Server& srv : cfg_->Servers) {
    for (const std::string& domain : srv.Domains) {
      // Trailing dots go before the wildcard test, so "*." is the exact name "*".
      std::string name = lowerCase(withoutTrailingDots(domain));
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
  return matchNormalized(Normalize(typed));
}

std::shared_ptr<const config::Server> Router::MatchShared(std::string_view typed) const {
  const config::Server* srv = Match(typed);
  if (srv == nullptr) return nullptr;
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
