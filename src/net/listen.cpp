#include "net/listen.hpp"

#include <charconv>
#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/detail/socket_ops.hpp>
#include <boost/asio/detail/socket_option.hpp>
#include <boost/asio/detail/socket_types.hpp>
#include <boost/asio/ip/v6_only.hpp>

#include "core/host_port.hpp"
#include "core/reason.hpp"
#include "net/socket.hpp"

namespace corvane::net {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

boost::system::error_code openOn(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, bool dualStack,
                                 const char*& step) {
  boost::system::error_code ec;
  step = "socket";
  acceptor.open(endpoint.protocol(), ec);
  if (ec) return ec;
  // Both options have to be set between open and bind. Their results are not examined: bind
  // overwrites ec.
  if (dualStack) acceptor.set_option(asio::ip::v6_only(false), ec);
  if (kReuseAddressOnlyRebinds) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  step = "bind";
  acceptor.bind(endpoint, ec);
  if (ec) return ec;
  step = "listen";
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return ec;
  return {};
}

// The port of a listening address: empty (any free port) or a decimal number.
Result<unsigned short> listenPort(const std::string& text, const std::string& prefix) {
  if (text.empty()) return static_cast<unsigned short>(0);
  unsigned port = 0;
  auto [stop, parseError] = std::from_chars(text.data(), text.data() + text.size(), port);
  // 65536 parses but is over the limit, 80x stops before the end, and -1 does not parse because
  // the target is unsigned; all three are refused.
  if (parseError != std::errc() || stop != text.data() + text.size() || port > 65535) {
    return Error(prefix + "unknown port " + text);
  }
  return static_cast<unsigned short>(port);
}

}  // namespace

Status CheckListenAddress(std::string_view address) {
  const std::string prefix = "listen tcp " + std::string(address) + ": ";
  auto split = core::SplitHostPort(address);
  if (!split) return Error(prefix + split.error().text());
  if (auto port = listenPort(split->port, prefix); !port) return port.error();
  return {};
}

Result<tcp::acceptor> Listen(asio::io_context& context, std::string_view address) {
  const std::string prefix = "listen tcp " + std::string(address) + ": ";
  auto split = core::SplitHostPort(address);
  if (!split) return Error(prefix + split.error().text());

  boost::system::error_code ec;
  std::vector<tcp::endpoint> candidates;
  if (split->host.empty()) {
    // Every interface: one dual-stack IPv6 socket, or IPv4 alone where IPv6 is missing.
    candidates.emplace_back(asio::ip::address_v6::any(), 0);
    candidates.emplace_back(asio::ip::address_v4::any(), 0);
  } else {
    tcp::resolver resolver(context);
    auto results = resolver.resolve(split->host, "", ec);
    if (ec) return Error(prefix + core::ReasonOf(ec), ec);
    for (const auto& entry : results) candidates.push_back(entry.endpoint());
  }
  const auto port = listenPort(split->port, prefix);
  if (!port) return port.error();

  boost::system::error_code last;
  const char* step = "listen";
  for (auto endpoint : candidates) {
    endpoint.port(*port);
    tcp::acceptor acceptor(context);
    last = openOn(acceptor, endpoint, split->host.empty() && endpoint.address().is_v6(), step);
    if (!last && kListenersMayBeHandedOn) {
      // Taken back as a descriptor Asio knows may be shared, so that closing it takes it
      // out of Asio's epoll set explicitly: once an upgrade's successor holds the same
      // socket, a plain close would leave it registered, and every connection the
      // successor gets would wake this process.
      boost::system::error_code ec;
      const Descriptor fd = acceptor.release(ec);
      if (!ec) acceptor.assign(endpoint.protocol(), fd, ec);
      if (ec) return Error(prefix + "listen: " + core::ReasonOf(ec), ec);
    }
    if (!last) return acceptor;
    // Only a missing address family (no IPv6 here) moves on to the next candidate.
    if (std::string_view(step) != "socket") break;
  }
  return Error(prefix + step + ": " + core::ReasonOf(last), last);
}

Result<tcp::acceptor> AdoptListener(asio::io_context& context, Descriptor fd) {
  const std::string prefix = "passed socket " + std::to_string(fd) + ": ";
  // The address family decides the protocol the acceptor is made for.
  asio::detail::sockaddr_storage_type address{};
  std::size_t length = sizeof address;
  boost::system::error_code ec;
  asio::detail::socket_ops::getsockname(fd, reinterpret_cast<asio::detail::socket_addr_type*>(&address), &length, ec);
  if (ec) return Error(prefix + core::ReasonOf(ec), ec);
  if (address.ss_family != AF_INET && address.ss_family != AF_INET6) return Error(prefix + "not an IP socket");
  const tcp protocol = address.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
  tcp::acceptor acceptor(context);
  acceptor.assign(protocol, fd, ec);
  if (ec) return Error(prefix + core::ReasonOf(ec), ec);
  asio::detail::socket_option::integer<SOL_SOCKET, SO_TYPE> type;
  asio::detail::socket_option::boolean<SOL_SOCKET, SO_ACCEPTCONN> listening;
  acceptor.get_option(type, ec);
  if (!ec) acceptor.get_option(listening, ec);
  if (ec || type.value() != SOCK_STREAM || !listening.value()) {
    // Handed back unclosed: the caller owns the descriptor again.
    acceptor.release(ec);
    return Error(prefix + "not a listening stream socket");
  }
  return acceptor;
}

bool ListensWhereAsked(asio::io_context& context, const tcp::endpoint& bound, std::string_view address) {
  auto split = core::SplitHostPort(address);
  if (!split) return false;
  const auto port = listenPort(split->port, "");
  if (!port || (*port != 0 && *port != bound.port())) return false;
  if (split->host.empty()) return bound.address().is_unspecified();
  boost::system::error_code ec;
  tcp::resolver resolver(context);
  const auto results = resolver.resolve(split->host, "", ec);
  if (ec) return false;
  for (const auto& entry : results) {
    if (entry.endpoint().address() == bound.address()) return true;
  }
  return false;
}

}  // namespace corvane::net
