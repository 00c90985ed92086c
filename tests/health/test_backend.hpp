// Loopback game servers for the probe tests, run on the test's io_context.
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "protocol/protocol.hpp"
#include "protocol/stream.hpp"

namespace corvane::health::testing {

namespace asio = boost::asio;

// A status document as a backend sends it: 3 of 20 players, version 1.21.
inline const std::string kStatus = R"({"players":{"max":20,"online":3},"version":{"name":"1.21","protocol":767}})";
using asio::ip::tcp;

// Accepts connections on 127.0.0.1 at a free port and runs handler on each, one after
// another, for as long as the io_context runs.
class TestBackend {
 public:
  using Handler = std::function<asio::awaitable<void>(tcp::socket&)>;

  TestBackend(asio::io_context& io, Handler handler)
      : acceptor_(std::make_shared<tcp::acceptor>(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))) {
    asio::co_spawn(io, serve(acceptor_, std::move(handler)), asio::detached);
  }
  ~TestBackend() {
    boost::system::error_code ignored;
    acceptor_->close(ignored);
  }

  std::uint16_t port() const { return acceptor_->local_endpoint().port(); }
  std::string address() const { return "127.0.0.1:" + std::to_string(port()); }

 private:
  static asio::awaitable<void> serve(std::shared_ptr<tcp::acceptor> acceptor, Handler handler) {
    for (;;) {
      auto [ec, socket] = co_await acceptor->async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      co_await handler(socket);
    }
  }

  std::shared_ptr<tcp::acceptor> acceptor_;
};

// Runs coro on io until it completes and gives its value. Unlike running the context
// dry, this returns while test backends still wait for connections.
template <class T>
T RunUntilDone(asio::io_context& io, asio::awaitable<T> coro) {
  std::optional<T> result;
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(coro), [&](std::exception_ptr e, T value) {
    failure = e;
    if (!e) result.emplace(std::move(value));
    io.stop();
  });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
  return std::move(*result);
}

inline void RunUntilDone(asio::io_context& io, asio::awaitable<void> coro) {
  std::exception_ptr failure;
  asio::co_spawn(io, std::move(coro), [&](std::exception_ptr e) {
    failure = e;
    io.stop();
  });
  io.restart();
  io.run();
  if (failure) std::rethrow_exception(failure);
}

// A handler that reads the handshake, calls onHandshake with it, then answers the
// status exchange with statusJson.
inline TestBackend::Handler AnswerStatus(std::string statusJson,
                                         std::function<void(const protocol::Handshake&)> onHandshake = {}) {
  return [statusJson = std::move(statusJson),
          onHandshake = std::move(onHandshake)](tcp::socket& socket) -> asio::awaitable<void> {
    auto hs = co_await protocol::ReadHandshake(socket);
    if (!hs.status) co_return;
    if (onHandshake) onHandshake(hs.handshake);
    (void)co_await protocol::ServeStatus(socket, statusJson);
  };
}

// A handler that answers the status request with packet id 1 instead of 0, which the
// probe reports as "unexpected packet id 1".
inline TestBackend::Handler AnswerWrongPacket(std::function<void()> onHandshake = {}) {
  return [onHandshake = std::move(onHandshake)](tcp::socket& socket) -> asio::awaitable<void> {
    auto hs = co_await protocol::ReadHandshake(socket);
    if (!hs.status) co_return;
    if (onHandshake) onHandshake();
    auto request = co_await protocol::ReadPacket(socket, 16);
    if (!request) co_return;
    const protocol::Bytes body = {0x01, 0x02, '{', '}'};
    const auto frame = protocol::Frame(body);
    co_await asio::async_write(socket, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
  };
}

}  // namespace corvane::health::testing
