#include "net/listen.hpp"

#include <charconv>
#include <string>
#include <vector>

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
    if (!last) return acceptor;
    // Only a missing address family (no IPv6 here) moves on to the next candidate.
    if (std::string_view(step) != "socket") break;
  }
  return Error(prefix + step + ": " + core::ReasonOf(last), last);
}

}  // namespace corvane::net
