// The admin HTTP/1.1 server: an accept loop and one coroutine per connection, closed at
// once, connections and all, when the shutdown signal fires.
#pragma once

#include <chrono>
#include <cstddef>
#include <exception>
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
  // The most of a request body that is read, for a route that reads one; the rest stays
  // unread, what was read counts as the whole body, and the connection is closed after
  // the reply.
  std::size_t bodyLimit = std::size_t{1} << 20;
  // The most received bytes a connection holds before they are parsed: the request
  // headers (at most Beast's 8 KiB), a chunk-size line or the trailer lines. A chunk
  // line or trailer that does not fit fails the body's read.
  std::size_t readBufferLimit = 12 * 1024;
  // The most connections open at once; one accepted beyond it is closed at once, so
  // that this port cannot take the descriptors that players need.
  std::size_t maxConnections = 256;
  // Told what escaped a connection's coroutine (a handler that threw), on that
  // connection's executor, after the connection has been closed and counted out.
  std::function<void(std::exception_ptr)> sessionFailed = nullptr;
  // When set and fired, the listener closes and every connection ends after the
  // request it is serving, if any (keep-alive ends), while requests in progress
  // finish; the shutdown signal still cuts off what is left. Outlives the connections.
  net::ShutdownSignal* stopListening = nullptr;
};

// Gives the executor for the next accepted connection. Called on the listener's executor.
using ExecutorSource = std::function<boost::asio::any_io_executor()>;

// Serves HTTP on listener (on its executor), each connection on an executor from
// connections, with keep-alive. Each request is routed by router from its headers
// alone, which may take up to Beast's default of 8 KiB; a malformed request ends its
// connection without a reply. The body is read only when the route says its handler
// reads it (then Expect: 100-continue is answered too); a request answered with its
// announced body unread, or cut at the body limit, closes its connection after the
// reply, which a lingering close (net/lingering_close.hpp) keeps from being reset. When
// shutdown fires, closes the listener and every open connection at once, cutting off
// requests in progress, and gives success. Gives the error of an accept that failed for
// good; out of descriptors or buffers it waits a little and goes on. Once
// options.stopListening has closed the listener, it gives success only when shutdown
// fires, so that shutdown still closes the connections left. listener and
// shutdown must outlive the connections' ends (the program's lifetime).
boost::asio::awaitable<Status> Serve(boost::asio::ip::tcp::acceptor& listener, Router router,
                                     net::ShutdownSignal& shutdown, ExecutorSource connections,
                                     ServerOptions options = {});

}  // namespace corvane::admin
