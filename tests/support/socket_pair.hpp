// A connected pair of loopback sockets for tests of what a connection handler reads: the
// peer end writes what a player or a balancer would send, the player end is what the
// code under test reads, held as the players' accept loop hands it over: a bare
// non-blocking descriptor on POSIX, a socket Asio holds elsewhere.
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

#include "net/lazy_socket.hpp"

namespace corvane::testing {

// An accepted socket as the players' accept loop gives it to the handler.
inline net::LazySocket AcceptedPlayer(boost::asio::ip::tcp::socket socket) {
#if defined(_WIN32)
  return net::LazySocket(std::move(socket));
#else
  socket.non_blocking(true);
  const auto executor = socket.get_executor();
  return net::LazySocket::Bare(executor, socket.release(), boost::asio::ip::tcp::v4());
#endif
}

struct SocketPair {
  // With bufferBytes, the player end's send buffer and the peer's receive buffer are set
  // to that size before the connection is made, so that a large answer does not fit at
  // once.
  explicit SocketPair(boost::asio::io_context& ctx, std::optional<int> bufferBytes = std::nullopt) : peer(ctx) {
    using boost::asio::ip::tcp;
    tcp::acceptor acceptor(ctx, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    peer.open(tcp::v4());
    if (bufferBytes) {
      // An accepted socket takes its buffer sizes from the listener.
      acceptor.set_option(boost::asio::socket_base::send_buffer_size(*bufferBytes));
      peer.set_option(boost::asio::socket_base::receive_buffer_size(*bufferBytes));
    }
    peer.connect(acceptor.local_endpoint());
    player = AcceptedPlayer(acceptor.accept());
  }

  void send(const std::vector<std::uint8_t>& bytes) { boost::asio::write(peer, boost::asio::buffer(bytes)); }

  // Bytes queued at the player end, not read yet (as many as tests send).
  std::size_t waiting() {
    std::array<std::uint8_t, 64 * 1024> seen;
    boost::system::error_code ec;
    const std::size_t n = player.peek(boost::asio::buffer(seen), ec);
    return ec ? 0 : n;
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
  net::LazySocket player;
};

}  // namespace corvane::testing
