// Match on a router of 1,000 exact names and 100 wildcards: exact hits (one hash
// lookup), wildcard hits (a hash miss, then part of the suffix scan) and misses (a hash
// miss and the whole scan).
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include "router/router.hpp"

namespace {

using corvane::config::Config;
using corvane::config::Server;
using corvane::router::Router;

constexpr int kServers = 100;
constexpr int kExactPerServer = 10;

// Server i owns the exact names play<j>.s<i>.example.com and the wildcard
// *.<i copies of "x.">s<i>.example.net, so the wildcards have 100 different lengths.
std::shared_ptr<const Router> makeRouter() {
  auto cfg = std::make_shared<Config>();
  for (int i = 0; i < kServers; ++i) {
    Server srv;
    srv.Name = fmt::format("s{}", i);
    for (int j = 0; j < kExactPerServer; ++j) {
      srv.Domains.push_back(fmt::format("play{}.s{}.example.com", j, i));
    }
    std::string wild = "*.";
    for (int k = 0; k < i % 10; ++k) wild += "x.";
    srv.Domains.push_back(fmt::format("{}s{}.example.net", wild, i));
    srv.Addresses = {"127.0.0.1:25566"};
    cfg->Servers.push_back(std::move(srv));
  }
  return Router::New(cfg);
}

// Typed the way players send them: mixed case, some with a trailing dot.
std::vector<std::string> exactHits() {
  std::vector<std::string> names;
  for (int i = 0; i < kServers; ++i) {
    for (int j = 0; j < kExactPerServer; ++j) {
      names.push_back(fmt::format("Play{}.S{}.example.com{}", j, i, j % 2 ? "." : ""));
    }
  }
  return names;
}

std::vector<std::string> wildcardHits() {
  std::vector<std::string> names;
  for (int i = 0; i < kServers; ++i) {
    std::string name = "lobby.";
    for (int k = 0; k < i % 10; ++k) name += "x.";
    names.push_back(fmt::format("{}S{}.example.net", name, i));
  }
  return names;
}

std::vector<std::string> misses() {
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) names.push_back(fmt::format("Play{}.unknown.example.org", i));
  return names;
}

void runMatch(benchmark::State& state, const std::vector<std::string>& typed, bool wantHit) {
  const auto router = makeRouter();
  for (const auto& t : typed) {
    if ((router->Match(t) != nullptr) != wantHit) {
      state.SkipWithError(("unexpected result for " + t).c_str());
      return;
    }
  }
  std::size_t i = 0;
  for (auto _ : state) {
    benchmark::DoNotOptimize(router->Match(typed[i]));
    if (++i == typed.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}

void BM_MatchExactHit(benchmark::State& state) { runMatch(state, exactHits(), true); }
void BM_MatchWildcardHit(benchmark::State& state) { runMatch(state, wildcardHits(), true); }
void BM_MatchMiss(benchmark::State& state) { runMatch(state, misses(), false); }

BENCHMARK(BM_MatchExactHit);
BENCHMARK(BM_MatchWildcardHit);
BENCHMARK(BM_MatchMiss);

}  // namespace

BENCHMARK_MAIN();
