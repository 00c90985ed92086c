// Connect on POSIX: one connect(2) on a non-blocking socket, one wait for writability,
// then SO_ERROR. Asio's own connect polls the socket once more before it reads the
// result, which the wait has already given.
#include <sys/socket.h>

#include <cerrno>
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
  const auto failed = [address](const boost::system::error_code& ec) {
    return Error("dial tcp " + std::string(address) + ": " + core::ReasonOf(ec), ec);
  };
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(endpoint.protocol(), ec);
  // Must come before the connect, which would otherwise block the executor's thread until the peer
  // answers.
  if (!ec) socket.non_blocking(true, ec);
  if (ec) co_return failed(ec);
  SetNoDelay(socket);
  // The connection can be complete at once, and then there is nothing to wait for.
  if (::connect(socket.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) {
    co_return std::move(socket);
  }
  // After EINTR the connect carries on in the background just as with EINPROGRESS, so both go on
  // to the wait; calling connect again would not restart it.
  if (errno != EINPROGRESS && errno != EINTR) co_return failed({errno, boost::system::system_category()});

  Deadline deadline(executor);
  deadline.arm(timeout, [&socket] { CloseQuietly(socket); });
  // A socket turns writable when the connect fails as well as when it succeeds, so the end of this
  // wait does not yet tell the outcome.
  auto [waitError] = co_await socket.async_wait(tcp::socket::wait_write, use_tuple);
  deadline.cancel();
  // Comes before waitError, which after a time-out would only show the wait aborted by the close.
  if (deadline.expired()) {
    co_return Error("dial tcp " + std::string(address) + ": i/o timeout", asio::error::timed_out);
  }
  if (waitError) co_return failed(waitError);
  asio::detail::socket_option::integer<SOL_SOCKET, SO_ERROR> connectResult;
  socket.get_option(connectResult, ec);
  // Reading the option can succeed while its value holds the connect's own failure, such as
  // ECONNREFUSED, so both are checked.
  if (!ec && connectResult.value() != 0) ec = {connectResult.value(), boost::system::system_category()};
  if (ec) co_return failed(ec);
  co_return std::move(socket);
}

}  // namespace corvane::net
