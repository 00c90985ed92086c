// A connected pair of loopback sockets for tests of what a connection handler reads: the
// peer end writes what a player or a balancer would send, the player end (non-blocking,
// as the proxy's sockets are) is what the code under test reads.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>

namespace corvane::testing {

struct SocketPair {
  explicit SocketPair(boost::asio::io_context& ctx) : peer(ctx), player(ctx) {
    using boost::asio::ip::tcp;
    tcp::acceptor acceptor(ctx, tcp::endpoint(boost::asio::ip::address_v4::loopback(), 0));
    peer.connect(acceptor.local_endpoint());
    player = acceptor.accept();
    player.non_blocking(true);
  }

  void send(const std::vector<std::uint8_t>& bytes) { boost::asio::write(peer, boost::asio::buffer(bytes)); }

  // Bytes queued at the player end, not read yet.
  std::size_t waiting() {
    boost::asio::socket_base::bytes_readable readable;
    player.io_control(readable);
    return readable.get();
  }

  // Waits until the player end has n bytes queued: loopback delivers a write at once,
  // but a test must not assume when.
  void awaitQueued(boost::asio::io_context& ctx, std::size_t n) {
    while (waiting() < n) {
      player.wait(boost::asio::ip::tcp::socket::wait_read);
      ctx.poll();
    }
  }

  boost::asio::ip::tcp::socket peer;
  boost::asio::ip::tcp::socket player;
};

}  // namespace corvane::testing
