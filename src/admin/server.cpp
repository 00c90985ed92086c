#include "admin/server.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "core/mutex.hpp"
#include "net/accept_policy.hpp"
#include "net/address.hpp"
#include "net/lingering_close.hpp"
#include "net/shutdown.hpp"
#include "net/socket.hpp"

namespace corvane::admin {

namespace asio = boost::asio;
namespace beast = boost::beast;
using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
// How long a connection closed with request bytes still unread discards what arrives.
// Time alone bounds it: a client whose body was cut at the limit goes on sending the
// rest, and a reset once some bytes had been discarded could reach it before it has
// read the reply. The port is behind the token and holds few connections.
constexpr net::LingerBound kLinger{std::chrono::milliseconds(500), SIZE_MAX};

struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
};

// The open connections, so that shutdown can close every one of them. Shared by the
// accept loop and the connection tasks, which may outlive it.
class Registry {
 public:
  explicit Registry(std::size_t limit) : limit_(limit) {}

  // False once closeAll has run or while limit connections are open: the caller drops
  // the connection.
  bool add(const std::shared_ptr<Connection>& conn) {
    core::MutexLock lock(mu_);
    if (closed_ || open_.size() >= limit_) return false;
    open_.emplace(conn.get(), conn);
    return true;
  }

  void remove(const Connection* conn) {
    core::MutexLock lock(mu_);
    open_.erase(conn);
  }

  // Closes every connection on its own executor, where its operations run.
  void closeAll() {
    std::vector<std::shared_ptr<Connection>> open;
    {
      core::MutexLock lock(mu_);
      closed_ = true;
      for (const auto& [key, weak] : open_) {
        if (auto conn = weak.lock()) open.push_back(std::move(conn));
      }
    }
    for (auto& conn : open) {
      asio::post(conn->stream.get_executor(), [conn] { conn->stream.close(); });
    }
  }

 private:
  const std::size_t limit_;
  core::Mutex mu_;
  bool closed_ GUARDED_BY(mu_) = false;
  std::unordered_map<const Connection*, std::weak_ptr<Connection>> open_ GUARDED_BY(mu_);
};

struct Body {
  std::string bytes{};
  boost::system::error_code error{};
  bool cut = false;  // bytes beyond the limit were left unread
};

// Reads the body of the request whose header parser holds, at most limit bytes of it.
asio::awaitable<Body> readBody(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                               http::request_parser<http::buffer_body>& parser, std::size_t limit) {
  Body body;
  while (!parser.is_done()) {
    // One byte more than the limit tells a body of exactly the limit from a longer one.
    const std::size_t offset = body.bytes.size();
    body.bytes.resize(offset + std::min(kReadChunk, limit + 1 - offset));
    auto& piece = parser.get().body();
    piece.data = body.bytes.data() + offset;
    piece.size = body.bytes.size() - offset;
    auto [ec, ignored] = co_await http::async_read(stream, buffer, parser, net::use_tuple);
    body.bytes.resize(body.bytes.size() - piece.size);
    if (ec == http::error::need_buffer) ec = {};
    if (ec) {
      body.error = ec;
      break;
    }
    if (body.bytes.size() > limit) {
      body.bytes.resize(limit);
      body.cut = true;
      break;
    }
  }
  co_return body;
}

// Reads the body of a request whose route reads one, after answering Expect:
// 100-continue, which the client sends for a body only once it may.
asio::awaitable<Body> receiveBody(beast::tcp_stream& stream, beast::flat_buffer& buffer,
                                  http::request_parser<http::buffer_body>& parser, const Request& req,
                                  std::size_t limit) {
  if (!parser.is_done() && beast::iequals(req[http::field::expect], "100-continue")) {
    http::response<http::empty_body> proceed{http::status::continue_, req.version()};
    auto [ec, n] = co_await http::async_write(stream, proceed, net::use_tuple);
    if (ec) co_return Body{.error = ec};
  }
  co_return co_await readBody(stream, buffer, parser, limit);
}

asio::awaitable<void> session(std::shared_ptr<Connection> conn, std::shared_ptr<Registry> registry,
                              std::shared_ptr<const Router> router, ServerOptions options) {
  beast::tcp_stream& stream = conn->stream;
  // Bounded, so that a line the parser waits on the end of (a chunk size, a trailer)
  // cannot hold more than this.
  beast::flat_buffer buffer(options.readBufferLimit);
  bool unreadInput = false;
  boost::system::error_code noPeer;
  const tcp::endpoint peer = stream.socket().remote_endpoint(noPeer);
  const Client client{noPeer ? std::string() : net::IpText(peer.address())};
  for (;;) {
    http::request_parser<http::buffer_body> parser;
    parser.body_limit(boost::none);  // readBody applies the limit itself, without failing
    stream.expires_after(options.headerTimeout);
    auto [readError, ignored] = co_await http::async_read_header(stream, buffer, parser, net::use_tuple);
    // End of stream, time limit, shutdown or a malformed request: the connection ends.
    if (readError) break;
    stream.expires_never();

    // The parser keeps what it needs for the body in its own state, not in the header.
    Request req(std::move(parser.get().base()));
    Dispatch dispatch = (*router)(req, client);
    Body body;
    if (dispatch.readsBody) {
      body = co_await receiveBody(stream, buffer, parser, req, options.bodyLimit);
      req.body() = std::move(body.bytes);
    }
    unreadInput = dispatch.readsBody ? body.cut || body.error : !parser.is_done();

    Response res = co_await Answer(std::move(dispatch), req, client, body.error);
    res.version(req.version());
    // Once the listener has stopped, the client goes to the new listener's owner for its
    // next request.
    const bool stopped = options.stopListening && options.stopListening->fired();
    res.keep_alive(req.keep_alive() && !unreadInput && !stopped);
    auto [writeError, written] = co_await http::async_write(stream, res, net::use_tuple);
    if (writeError || !res.keep_alive()) break;
  }
  if (unreadInput && stream.socket().is_open()) {
    // Stops sending, then discards what still arrives, so that the reply is not
    // destroyed by a reset on the way.
    stream.expires_never();
    co_await net::LingerThenClose(stream.socket(), kLinger);
    stream.close();
  } else {
    boost::system::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.close();
  }
  registry->remove(conn.get());
}

}  // namespace

asio::awaitable<Status> Serve(tcp::acceptor& listener, Router router, net::ShutdownSignal& shutdown,
                              ExecutorSource connections, ServerOptions options) {
  auto registry = std::make_shared<Registry>(options.maxConnections);
  auto shared = std::make_shared<const Router>(std::move(router));
  auto closer = shutdown.onFire([&listener, executor = listener.get_executor(), registry] {
    asio::post(executor, [&listener] {
      boost::system::error_code ignored;
      listener.close(ignored);
    });
    registry->closeAll();
  });

  net::ShutdownSignal::Subscription stopper;
  if (options.stopListening) {
    stopper = options.stopListening->onFire([&listener, executor = listener.get_executor()] {
      asio::post(executor, [&listener] {
        boost::system::error_code ignored;
        listener.close(ignored);
      });
    });
  }

  net::AcceptBackoff backoff;
  for (;;) {
    auto [ec, socket] = co_await listener.async_accept(connections(), net::use_tuple);
    if (!ec) {
      backoff.reset();
      auto conn = std::make_shared<Connection>(std::move(socket));
      // Shutdown came first, or the connections are at their limit: closing it is all.
      if (!registry->add(conn)) continue;
      auto executor = conn->stream.get_executor();
      asio::co_spawn(executor, session(conn, registry, shared, options),
                     [conn, registry, failed = options.sessionFailed](std::exception_ptr failure) {
                       if (!failure) return;
                       // The session ended before its own clean-up: the connection gives
                       // its place back and closes here, and the failure is reported.
                       registry->remove(conn.get());
                       conn->stream.close();
                       if (failed) failed(failure);
                     });
      continue;
    }
    if (shutdown.fired()) co_return Status{};
    if (options.stopListening && options.stopListening->fired()) {
      // The connections still open stay in the registry for the shutdown to close.
      while (!co_await net::SleepUnlessShutdown(shutdown, 1h)) {
      }
      co_return Status{};
    }
    const auto action = net::ClassifyAcceptError(ec);
    if (action == net::AcceptAction::AcceptAgain) continue;
    if (action == net::AcceptAction::Retry) {
      // Keep the connections that are open and try again shortly.
      if (co_await net::SleepUnlessShutdown(shutdown, backoff.next())) co_return Status{};
      continue;
    }
    co_return Error("accept: " + ec.message(), ec);
  }
}

}  // namespace corvane::admin
