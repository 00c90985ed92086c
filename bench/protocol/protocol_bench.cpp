// The per-connection protocol work: reading a handshake from a stream (one read per
// prefix byte, one per body) and the refusal answers built for unknown or full servers.
#include <string>

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/_experimental/test/stream.hpp>

#include "protocol/protocol.hpp"
#include "protocol/stream.hpp"

namespace {

namespace asio = boost::asio;
using namespace corvane::protocol;

void BM_ReadHandshake(benchmark::State& state) {
  // The argument is the host's length in bytes. A 255-byte host pushes the body past 127 bytes,
  // and a prefix byte carries only seven bits of length, so that run also pays for a second prefix
  // read.
  const Bytes frame = BuildHandshake(767, std::string(static_cast<std::size_t>(state.range(0)), 'h'), 25565, 2);
  const std::string_view input(reinterpret_cast<const char*>(frame.data()), frame.size());
  asio::io_context ioc;
  for (auto _ : state) {
    // Reading consumes the stream, so each iteration needs a fresh one. Its construction falls
    // inside the timed loop and is part of the figure.
    boost::beast::test::stream stream(ioc, input);
    HandshakeResult result;
    asio::co_spawn(
        ioc, [&]() -> asio::awaitable<void> { result = co_await ReadHandshake(stream); }, asio::detached);
    ioc.run();
    // run() leaves the context stopped once it is out of work. Without the restart, the next
    // iteration's run() would return at once, its coroutine would never run, and result would keep
    // its initial state.
    ioc.restart();
    if (!result.status.ok()) state.SkipWithError("handshake refused");
    benchmark::DoNotOptimize(result.handshake.Host.data());
  }
  // Counts the whole frame, prefix included, so the two host lengths can be compared per byte.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * frame.size()));
}
BENCHMARK(BM_ReadHandshake)->Arg(14)->Arg(255);

void BM_StatusJSON(benchmark::State& state) {
  for (auto _ : state) {
    std::string doc = StatusJSON(767, "Corvane",
                                 "\xc2\xa7"
                                 "cServer is full & <busy>",
                                 0, 0);
    benchmark::DoNotOptimize(doc.data());
  }
}
BENCHMARK(BM_StatusJSON);

void BM_LoginDisconnect(benchmark::State& state) {
  for (auto _ : state) {
    Bytes packet = LoginDisconnect(
        "\xc2\xa7"
        "cUnknown server");
    benchmark::DoNotOptimize(packet.data());
  }
}
BENCHMARK(BM_LoginDisconnect);

void BM_Frame(benchmark::State& state) {
  const Bytes body(static_cast<std::size_t>(state.range(0)), 0x42);
  for (auto _ : state) {
    Bytes framed = Frame(body);
    benchmark::DoNotOptimize(framed.data());
  }
}
BENCHMARK(BM_Frame)->Arg(16)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
