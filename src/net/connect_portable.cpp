// Connect where there is no cheaper way than Asio's own connect operation (Windows).
#include <string>

#include <boost/asio/this_coro.hpp>

#include "core/reason.hpp"
#include "net/deadline.hpp"
#include "net/dial.hpp"
#include "net/socket.hpp"

namespace corvane::net {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<Result<tcp::socket>> Connect(std::string_view address, const tcp::endpoint& endpoint,
                                             std::chrono::steady_clock::duration timeout) {
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (ec) co_return Error("dial tcp " + std::string(address) + ": " + core::ReasonOf(ec), ec);
  SetNoDelay(socket);
  Deadline deadline(executor);
  // The action refers to the local socket, which is sound because deadline is declared later and
  // so destroyed first, dropping the action. Closing the socket is what ends a pending connect at
  // the time limit.
  deadline.arm(timeout, [&socket] { CloseQuietly(socket); });
  auto [connectError] = co_await socket.async_connect(endpoint, use_tuple);
  deadline.cancel();
  // Tested before connectError: after a time-out that error is only the abort caused by the close,
  // and a connect that finished just before would leave no error but a closed socket.
  if (deadline.expired()) {
    co_return Error("dial tcp " + std::string(address) + ": i/o timeout", asio::error::timed_out);
  }
  if (connectError)
    co_return Error("dial tcp " + std::string(address) + ": " + core::ReasonOf(connectError), connectError);
  co_return std::move(socket);
}

}  // namespace corvane::net
