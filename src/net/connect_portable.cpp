// Connect where there is no cheaper way than Asio's own connect operation (Windows):
// the connected socket then becomes a connection of the loop.
#include <string>

#include <boost/asio/error.hpp>

#include "core/reason.hpp"
#include "net/deadline.hpp"
#include "net/dial.hpp"
#include "net/socket.hpp"

namespace corvane::net {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<Result<Conn>> Connect(Loop& loop, std::string_view address, const tcp::endpoint& endpoint,
                                      std::chrono::steady_clock::duration timeout) {
  tcp::socket socket(loop.executor());
  boost::system::error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (ec) co_return Error("dial tcp " + std::string(address) + ": " + core::ReasonOf(ec), ec);
  SetNoDelay(socket);
  // Declared after the socket, so it is destroyed first and drops its action while the socket that
  // action refers to still exists.
  Deadline deadline(loop.executor());
  // The connect has no time limit of its own: closing the socket makes the pending async_connect
  // complete, which resumes this coroutine.
  deadline.arm(timeout, [&socket] { CloseQuietly(socket); });
  auto [connectError] = co_await socket.async_connect(endpoint, use_tuple);
  deadline.cancel();
  // Tested before connectError, because a connect cut short by the close also ends with an error,
  // and that would be reported in place of the time-out.
  if (deadline.expired()) {
    co_return Error("dial tcp " + std::string(address) + ": i/o timeout", asio::error::timed_out);
  }
  if (connectError) {
    co_return Error("dial tcp " + std::string(address) + ": " + core::ReasonOf(connectError), connectError);
  }
  // Adopt gives no reason when it fails, only a closed connection, so the error below carries no
  // code.
  Conn conn = Conn::Adopt(loop, std::move(socket));
  if (!conn.isOpen()) co_return Error("dial tcp " + std::string(address) + ": the socket could not be taken over");
  co_return std::move(conn);
}

}  // namespace corvane::net
