// Backend connections. An address that is an IP literal with a numeric port (the usual
// configuration) is connected here without Asio's connect operation, which polls the
// socket once more before it reads the result: the readiness wait has already said the
// connect is over. Names go to net::Dial, which looks them up.
#include <charconv>
#include <optional>
#include <string>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "net/deadline.hpp"
#include "net/dial.hpp"
#include "core/host_port.hpp"
#include "core/reason.hpp"
#include "proxy/proxy.hpp"

#if !defined(_WIN32)
#include <sys/socket.h>

#include <cerrno>
#endif

namespace corvane::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

constexpr auto use_tuple = asio::as_tuple(asio::use_awaitable);

void noDelay(tcp::socket& socket) {
  boost::system::error_code ignored;
  socket.set_option(tcp::no_delay(true), ignored);
}

#if !defined(_WIN32)

// An IP address with a decimal port; anything else needs net::Dial.
std::optional<tcp::endpoint> literalEndpoint(std::string_view address) {
  auto split = core::SplitHostPort(address);
  if (!split || split->host.empty() || split->port.empty()) return std::nullopt;
  boost::system::error_code ec;
  const auto ip = asio::ip::make_address(split->host, ec);
  unsigned short port = 0;
  const char* last = split->port.data() + split->port.size();
  const auto [end, parseError] = std::from_chars(split->port.data(), last, port);
  if (ec || parseError != std::errc() || end != last) return std::nullopt;
  return tcp::endpoint(ip, port);
}

// Connects to endpoint within timeout, with the errors net::Dial gives. The socket
// comes non-blocking, which the relay needs anyway, and with TCP_NODELAY set before the
// connect.
asio::awaitable<Result<tcp::socket>> connectLiteral(std::string_view address, const tcp::endpoint& endpoint,
                                                    std::chrono::steady_clock::duration timeout) {
  const auto failed = [address](const boost::system::error_code& ec) {
    return Error("dial tcp " + std::string(address) + ": " + core::ReasonOf(ec), ec);
  };
  auto executor = co_await asio::this_coro::executor;
  tcp::socket socket(executor);
  boost::system::error_code ec;
  socket.open(endpoint.protocol(), ec);
  if (!ec) socket.non_blocking(true, ec);
  if (ec) co_return failed(ec);
  noDelay(socket);
  if (::connect(socket.native_handle(), endpoint.data(), static_cast<socklen_t>(endpoint.size())) == 0) {
    co_return std::move(socket);
  }
  if (errno != EINPROGRESS && errno != EINTR) co_return failed({errno, boost::system::system_category()});

  net::Deadline deadline(executor);
  deadline.arm(timeout, [&socket] {
    boost::system::error_code ignored;
    socket.close(ignored);
  });
  auto [waitError] = co_await socket.async_wait(tcp::socket::wait_write, use_tuple);
  deadline.cancel();
  if (deadline.expired()) {
    co_return Error("dial tcp " + std::string(address) + ": i/o timeout", asio::error::timed_out);
  }
  if (waitError) co_return failed(waitError);
  asio::detail::socket_option::integer<SOL_SOCKET, SO_ERROR> connectResult;
  socket.get_option(connectResult, ec);
  if (!ec && connectResult.value() != 0) ec = {connectResult.value(), boost::system::system_category()};
  if (ec) co_return failed(ec);
  co_return std::move(socket);
}

#endif  // !_WIN32

}  // namespace

asio::awaitable<Result<tcp::socket>> dialAny(const std::vector<std::string>& addresses,
                                             std::chrono::steady_clock::duration timeout) {
  std::string joined;
  for (const auto& address : addresses) {
    Result<tcp::socket> dialled = Error("");
#if !defined(_WIN32)
    if (const auto endpoint = literalEndpoint(address)) {
      dialled = co_await connectLiteral(address, *endpoint, timeout);
    } else {
      dialled = co_await net::Dial(address, timeout);
      if (dialled) noDelay(*dialled);
    }
#else
    dialled = co_await net::Dial(address, timeout);
    if (dialled) noDelay(*dialled);
#endif
    if (dialled) co_return std::move(*dialled);
    if (!joined.empty()) joined += '\n';
    joined += dialled.error().text();
  }
  co_return Error(joined);
}

}  // namespace corvane::proxy
