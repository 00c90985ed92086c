// A login's check against access lists of 1 and of 10,000 entries of each kind (names,
// addresses, ranges of every IPv4 prefix length): a match costs the same few lookups
// however long the lists are, which is what keeps a large ban list off the connection
// cycle.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <benchmark/benchmark.h>
#include <boost/asio/ip/address.hpp>

#include "access/rules.hpp"

namespace {

namespace ip = boost::asio::ip;
using corvane::access::RuleTable;

std::vector<std::string> entries(int each) {
  std::vector<std::string> out;
  for (int i = 0; i < each; ++i) {
    out.push_back("player_" + std::to_string(i));
    out.push_back("10." + std::to_string(i / 65536 % 256) + "." + std::to_string(i / 256 % 256) + "." +
                  std::to_string(i % 256));
    out.push_back("172." + std::to_string(16 + i % 16) + "." + std::to_string(i / 16 % 256) + ".0/" +
                  std::to_string(8 + i % 25));
  }
  return out;
}

// A player who matches nothing: every table is looked at, the worst case.
void BM_LoginThatMatchesNothing(benchmark::State& state) {
  const RuleTable table(entries(static_cast<int>(state.range(0))));
  const ip::address player = ip::make_address("198.51.100.7");
  const std::optional<std::string_view> name = "Somebody_else";
  for (auto _ : state) benchmark::DoNotOptimize(table.matches(name, player));
}
BENCHMARK(BM_LoginThatMatchesNothing)->Arg(1)->Arg(10000);

void BM_LoginThatMatchesAnAddress(benchmark::State& state) {
  const RuleTable table(entries(static_cast<int>(state.range(0))));
  const ip::address player = ip::make_address("10.0.0.0");
  for (auto _ : state) benchmark::DoNotOptimize(table.matches(std::nullopt, player));
}
BENCHMARK(BM_LoginThatMatchesAnAddress)->Arg(1)->Arg(10000);

}  // namespace

BENCHMARK_MAIN();
