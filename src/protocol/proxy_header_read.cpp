#include "protocol/proxy_header_read.hpp"

#include <array>
#include <cstdint>
#include <span>

#include <boost/asio/this_coro.hpp>

#include "net/deadline.hpp"
#include "net/socket.hpp"

namespace corvane::protocol {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

enum class Partial { Take, Leave };

// One look at the socket: takes the header's bytes that have arrived, and only those
// (none of a header that is not whole yet, with Partial::Leave). Gives the addresses
// once the header is whole, an error, or nullopt to wait for more.
std::optional<Result<ProxiedAddresses>> takeArrived(net::LazySocket& socket,
                                                    std::array<std::uint8_t, kLongestProxyHeader>& buffer,
                                                    std::size_t& have, Partial partial) {
  boost::system::error_code ec;
  const std::size_t n = socket.peek(asio::buffer(buffer.data() + have, buffer.size() - have), ec);
  if (ec == asio::error::would_block || ec == asio::error::try_again) return std::nullopt;
  if (ec == asio::error::eof || (!ec && n == 0)) return Result<ProxiedAddresses>(Error("proxy header: truncated"));
  if (ec) return Result<ProxiedAddresses>(Error("proxy header: " + ec.message(), ec));
  const ProxyHeaderScan scan = ScanProxyHeader(std::span<const std::uint8_t>(buffer.data(), have + n));
  if (scan.kind == ProxyHeaderScan::Malformed) return Result<ProxiedAddresses>(Error(scan.error));
  if (scan.kind == ProxyHeaderScan::Incomplete && partial == Partial::Leave) return std::nullopt;
  // Incomplete: every byte seen is the header's. Complete: only up to its end.
  std::size_t left = scan.kind == ProxyHeaderScan::Complete ? scan.size - have : n;
  while (left > 0) {
    const std::size_t got = socket.receive(asio::buffer(buffer.data() + have, left), ec);
    if (ec || got == 0) return Result<ProxiedAddresses>(Error("proxy header: truncated"));
    have += got;
    left -= got;
  }
  if (scan.kind == ProxyHeaderScan::Complete) return Result<ProxiedAddresses>(scan.addresses);
  return std::nullopt;
}

}  // namespace

std::optional<Result<ProxiedAddresses>> TakeWholeProxyHeader(net::LazySocket& socket) {
  std::array<std::uint8_t, kLongestProxyHeader> buffer;
  std::size_t have = 0;
  return takeArrived(socket, buffer, have, Partial::Leave);
}

asio::awaitable<Result<ProxiedAddresses>> ReadProxyHeader(net::LazySocket& socket,
                                                          std::chrono::steady_clock::time_point due) {
  std::array<std::uint8_t, kLongestProxyHeader> buffer;
  std::size_t have = 0;
  if (auto done = takeArrived(socket, buffer, have, Partial::Take)) co_return std::move(*done);
  auto waitable = socket.waitable();
  if (!waitable) co_return Error("proxy header: " + waitable.error().text(), waitable.error().code());
  tcp::socket& asioSocket = **waitable;
  net::Deadline deadline(co_await asio::this_coro::executor);
  deadline.arm(due - std::chrono::steady_clock::now(), [&asioSocket] { net::CloseQuietly(asioSocket); });
  for (;;) {
    auto [waitError] = co_await asioSocket.async_wait(tcp::socket::wait_read, net::use_tuple);
    if (deadline.expired()) co_return Error("proxy header: i/o timeout", asio::error::timed_out);
    if (waitError) co_return Error("proxy header: " + waitError.message(), waitError);
    if (auto done = takeArrived(socket, buffer, have, Partial::Take)) co_return std::move(*done);
  }
}

}  // namespace corvane::protocol
