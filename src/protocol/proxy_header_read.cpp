#include "protocol/proxy_header_read.hpp"

#include <array>
#include <cstdint>
#include <span>

#include <boost/asio/error.hpp>

#include "net/socket.hpp"

namespace corvane::protocol {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

enum class Partial { Take, Leave };

// One look at the socket: takes the header's bytes that have arrived, and only those
// (none of a header that is not whole yet, with Partial::Leave). Gives the addresses
// once the header is whole, an error, or nullopt to wait for more.
std::optional<Result<ProxiedAddresses>> takeArrived(net::Conn& socket,
                                                    std::array<std::uint8_t, kLongestProxyHeader>& buffer,
                                                    std::size_t& have, Partial partial) {
  const net::IoResult looked = socket.peek(asio::buffer(buffer.data() + have, buffer.size() - have));
  if (looked.wouldBlock()) return std::nullopt;
  if (looked.kind == net::IoResult::Kind::Ended || (looked.moved() && looked.bytes == 0)) {
    return Result<ProxiedAddresses>(Error("proxy header: truncated"));
  }
  if (!looked.moved()) {
    const boost::system::error_code ec = looked.code();
    return Result<ProxiedAddresses>(Error("proxy header: " + ec.message(), ec));
  }
  const std::size_t n = looked.bytes;
  const ProxyHeaderScan scan = ScanProxyHeader(std::span<const std::uint8_t>(buffer.data(), have + n));
  if (scan.kind == ProxyHeaderScan::Malformed) return Result<ProxiedAddresses>(Error(scan.error));
  if (scan.kind == ProxyHeaderScan::Incomplete && partial == Partial::Leave) return std::nullopt;
  // Incomplete: every byte seen is the header's. Complete: only up to its end.
  std::size_t left = scan.kind == ProxyHeaderScan::Complete ? scan.size - have : n;
  while (left > 0) {
    const net::IoResult got = socket.receive(asio::buffer(buffer.data() + have, left));
    if (!got.moved() || got.bytes == 0) return Result<ProxiedAddresses>(Error("proxy header: truncated"));
    have += got.bytes;
    left -= got.bytes;
  }
  if (scan.kind == ProxyHeaderScan::Complete) return Result<ProxiedAddresses>(scan.addresses);
  return std::nullopt;
}

}  // namespace

std::optional<Result<ProxiedAddresses>> TakeWholeProxyHeader(net::Conn& socket) {
  std::array<std::uint8_t, kLongestProxyHeader> buffer;
  std::size_t have = 0;
  return takeArrived(socket, buffer, have, Partial::Leave);
}

asio::awaitable<Result<ProxiedAddresses>> ReadProxyHeader(net::Conn& socket,
                                                          std::chrono::steady_clock::time_point due) {
  std::array<std::uint8_t, kLongestProxyHeader> buffer;
  std::size_t have = 0;
  if (auto done = takeArrived(socket, buffer, have, Partial::Take)) co_return std::move(*done);
  for (;;) {
    Status waited = co_await socket.wait(net::Want::Read, due);
    if (!waited && waited.error().code() == asio::error::timed_out) {
      socket.close();
      co_return Error("proxy header: i/o timeout", asio::error::timed_out);
    }
    if (!waited) co_return Error("proxy header: " + waited.error().text(), waited.error().code());
    if (auto done = takeArrived(socket, buffer, have, Partial::Take)) co_return std::move(*done);
  }
}

}  // namespace corvane::protocol
