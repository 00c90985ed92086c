// Connect on POSIX: one connect(2) on a non-blocking socket and one wait for
// writability through the connection's loop. Only a failed connect reports more than
// writability (the socket hung up), and only then is SO_ERROR read for the reason.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <boost/asio/error.hpp>

#include "core/reason.hpp"
#include "net/dial.hpp"

namespace corvane::net {

namespace asio = boost::asio;
using asio::ip::tcp;

asio::awaitable<Result<Conn>> Connect(Loop& loop, std::string_view address, const tcp::endpoint& endpoint,
                                      std::chrono::steady_clock::duration timeout) {
  const auto failed = [address](const boost::system::error_code& ec) {
    return Error("dial tcp " + std::string(address) + ": " + core::ReasonOf(ec), ec);
  };
  const auto systemError = [](int err) { return boost::system::error_code(err, boost::system::system_category()); };
  const int fd = ::socket(endpoint.protocol().family(), SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd < 0) co_return failed(systemError(errno));
  Conn conn(loop, fd);
  const int one = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  if (::connect(fd, endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) co_return std::move(conn);
  if (errno != EINPROGRESS && errno != EINTR) co_return failed(systemError(errno));
  if (Status waited = co_await conn.wait(Want::Write, std::chrono::steady_clock::now() + timeout); !waited) {
    if (waited.error().code() == asio::error::timed_out) {
      co_return Error("dial tcp " + std::string(address) + ": i/o timeout", asio::error::timed_out);
    }
    co_return failed(waited.error().code());
  }
  if (conn.readiness().closing) {
    if (const boost::system::error_code ec = PendingError(fd)) co_return failed(ec);
  }
  co_return std::move(conn);
}

}  // namespace corvane::net
