// The byte relay of one connection: two one-way copies, the first to end closes both.
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "proxy/proxy.hpp"

namespace corvane::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

void closeBoth(tcp::socket& player, tcp::socket& backend) {
  boost::system::error_code ignored;
  player.close(ignored);
  backend.close(ignored);
}

asio::awaitable<void> pump(tcp::socket& from, tcp::socket& to, std::atomic<std::int64_t>& counter,
                           tcp::socket& player, tcp::socket& backend, CopyMode mode) {
  const std::int64_t copied = co_await copyStream(from, to, mode);
  counter.fetch_add(copied, std::memory_order_relaxed);
  // There is no half-close: whichever direction ends first ends the relay, and closing
  // the sockets makes the other direction's pending wait fail at once.
  closeBoth(player, backend);
}

}  // namespace

asio::awaitable<void> Proxy::pipe(tcp::socket& player, tcp::socket& backend, serverStats& counters) {
  using namespace asio::experimental::awaitable_operators;
  co_await (pump(player, backend, counters.bytesIn, player, backend, copyMode_) &&
            pump(backend, player, counters.bytesOut, player, backend, copyMode_));
}

}  // namespace corvane::proxy
