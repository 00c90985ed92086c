// Opening a listener on host:port text, or taking over one passed to the process.
#pragma once

#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/result.hpp"
#include "net/socket.hpp"

namespace corvane::net {

// Listens on "host:port"; an empty host means every interface (IPv6 and IPv4 where the
// system has both). Errors read "listen tcp <address>: <reason>".
Result<boost::asio::ip::tcp::acceptor> Listen(boost::asio::io_context& context, std::string_view address);

// Whether address is host:port text that Listen takes apart (the port empty or a decimal
// number up to 65535), without resolving the host or binding anything; errors as Listen
// gives them.
Status CheckListenAddress(std::string_view address);

// Takes over a listening TCP socket passed to the process (socket activation, or the
// process it replaces): the acceptor owns fd from then on. Fails, with fd left open for
// the caller, when fd is no stream socket that listens.
Result<boost::asio::ip::tcp::acceptor> AdoptListener(boost::asio::io_context& context, Descriptor fd);

// Whether a socket bound to `bound` listens where "host:port" asks: the same port, or
// any when the text leaves it to the system (empty or 0); the host empty for every
// interface, an IP address, or a name that resolves to bound's address.
bool ListensWhereAsked(boost::asio::io_context& context, const boost::asio::ip::tcp::endpoint& bound,
                       std::string_view address);

}  // namespace corvane::net
