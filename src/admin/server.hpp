// The admin HTTP/1.1 server: an accept loop and one coroutine per connection, closed at
// once, connections and all, when the shutdown signal fires.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "admin/http.hpp"
#include "core/result.hpp"

namespace corvane::net {
class ShutdownSignal;
}

namespace corvane::admin {

struct ServerOptions {
  // Limit for reading each request's headers, counted from the start of the wait for
  // it, so an idle keep-alive connection ends after it too. Nothing else is timed.
  std::chrono::steady_clock::duration headerTimeout = std::chrono::seconds(5);
  // The most of a request body that is read; the rest stays unread, what was read counts
  // as the whole body, and the connection is closed after the reply.
  std::size_t bodyLimit = std::size_t{1} << 20;
};

// Gives the executor for the next accepted connection. Called on the listener's executor.
using ExecutorSource = std::function<boost::asio::any_io_executor()>;

// Serves HTTP on listener (on its executor) with handler, each connection on an
// executor from connections, with keep-alive. Request headers may take up to Beast's
// default of 8 KiB; a malformed request ends its connection without a reply. When shutdown fires, closes the listener
// and every open connection at once, cutting off requests in progress, and gives
// success. Gives the error of an accept that failed for good; out of descriptors or
// buffers it waits a little and goes on. listener and shutdown must outlive the
// connections' ends (the program's lifetime).
boost::asio::awaitable<Status> Serve(boost::asio::ip::tcp::acceptor& listener, RequestHandler handler,
                                     net::ShutdownSignal& shutdown, ExecutorSource connections,
                                     ServerOptions options = {});

}  // namespace corvane::admin
