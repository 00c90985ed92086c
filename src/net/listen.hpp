// Opening the players' listener on host:port text.
#pragma once

#include <string_view>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/result.hpp"

namespace corvane::net {

// Listens on "host:port"; an empty host means every interface (IPv6 and IPv4 where the
// system has both). Errors read "listen tcp <address>: <reason>".
Result<boost::asio::ip::tcp::acceptor> Listen(boost::asio::io_context& context, std::string_view address);

// Whether address is host:port text that Listen takes apart (the port empty or a decimal
// number up to 65535), without resolving the host or binding anything; errors as Listen
// gives them.
Status CheckListenAddress(std::string_view address);

}  // namespace corvane::net
