// A typed server address through Normalize and the router. Beyond not crashing: the
// normal form holds no NUL and no trailing dot, Normalize is idempotent, and the router
// matches an address and its normal form to the same server.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "check.hpp"
#include "router/router.hpp"

namespace {

void check(bool ok, const char* what) { corvane::fuzz::Check(ok, "normalize", what); }

// A table with exact names, nested wildcards and non-ASCII names, built once.
const corvane::router::Router& table() {
  static const std::shared_ptr<const corvane::router::Router> router = [] {
    auto cfg = std::make_shared<corvane::config::Config>();
    const auto server = [](std::string name, std::vector<std::string> domains) {
      corvane::config::Server s;
      s.Name = std::move(name);
      s.Domains = std::move(domains);
      s.Addresses = {"127.0.0.1:1"};
      return s;
    };
    cfg->Servers = {
        server("lobby", {"play.example.com", "*.example.com"}),
        server("deep", {"*.eu.example.com", "xn--bcher-kva.example"}),
        server("unicode", {"\xc3\xa9t\xc3\xa9.example", "*.\xce\xb1.example"}),
    };
    return corvane::router::Router::New(std::move(cfg));
  }();
  return *router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view typed(reinterpret_cast<const char*>(data), size);
  const std::string normal = corvane::router::Normalize(typed);
  check(normal.find('\0') == std::string::npos, "normal form holds a NUL byte");
  check(normal.empty() || normal.back() != '.', "normal form ends with a dot");
  check(corvane::router::Normalize(normal) == normal, "Normalize is not idempotent");
  check(table().Match(typed) == table().Match(normal), "an address and its normal form match differently");
  return 0;
}
