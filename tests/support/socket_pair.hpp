// A connected pair of loopback sockets for tests of what a connection handler reads: the
// peer end writes what a player or a balancer would send, the player end is what the
// code under test reads, held as the players' accept loop hands it over: a connection of
// the context's loop that has not joined it yet (where the loop keeps bare descriptors).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

#include "net/conn.hpp"
#include "net/loop.hpp"

namespace corvane::testing {

// An accepted socket as the players' accept loop gives it to the handler, on `loop` (by
// default the one of the socket's context).
inline net::Conn AcceptedPlayer(boost::asio::ip::tcp::socket socket, net::Loop* loop = nullptr) {
  net::Loop& on = loop != nullptr ? *loop : net::Loop::Of(socket.get_executor());
  return net::Conn::Adopt(on, std::move(socket));
}

struct SocketPair {
  // With bufferBytes, the player end's send buffer and the peer's receive buffer are set
  // to that size before the connection is made, so that a large answer does not fit at
  // once.
  explicit SocketPair(boost::asio::io_context& ctx, std::optional<int> bufferBytes = std::nullopt,
                      net::Loop* loop = nullptr)
      : peer(ctx) {
    using boost::asio::ip::tcp;
    tcp::acceptor acceptor(ctx, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    peer.open(tcp::v4());
    if (bufferBytes) {
      // An accepted socket takes its buffer sizes from the listener.
      acceptor.set_option(boost::asio::socket_base::send_buffer_size(*bufferBytes));
      peer.set_option(boost::asio::socket_base::receive_buffer_size(*bufferBytes));
    }
    peer.connect(acceptor.local_endpoint());
    player = AcceptedPlayer(acceptor.accept(), loop);
  }

  void send(const std::vector<std::uint8_t>& bytes) { boost::asio::write(peer, boost::asio::buffer(bytes)); }

  // Bytes queued at the player end, not read yet (as many as tests send).
  std::size_t waiting() {
    std::array<std::uint8_t, 64 * 1024> seen;
    const net::IoResult looked = player.peek(boost::asio::buffer(seen));
    return looked.moved() ? looked.bytes : 0;
  }

  // Waits until the player end has n bytes queued: loopback delivers a write at once,
  // but a test must not assume when.
  void awaitQueued(boost::asio::io_context& ctx, std::size_t n) {
    while (waiting() < n) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ctx.poll();
    }
  }

  boost::asio::ip::tcp::socket peer;
  net::Conn player;
};

}  // namespace corvane::testing
