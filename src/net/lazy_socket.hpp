// A connected socket that joins its context's reactor only when something first waits
// on it. Most player connections never do: their handshake has arrived whole by the time
// a worker takes them, and the handler only looks at it, answers a ping at once or hands
// the socket to the relay, all with calls that never wait. For those, the reactor's
// registration and its removal (and the non-blocking flag Asio keeps for itself) would
// be three system calls spent on nothing.
//
// A socket starts either bare (a descriptor accept4 made non-blocking, on POSIX:
// lazy_socket_posix.cpp) or already in Asio (accepted by Asio's accept, everywhere
// else); the calls below behave the same either way.
#pragma once

#include <cstddef>
#include <optional>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "core/result.hpp"
#include "net/socket.hpp"

namespace corvane::net {

class LazySocket {
 public:
  LazySocket() = default;
  // A socket Asio holds already; made non-blocking here, so that the calls below never
  // wait.
  explicit LazySocket(boost::asio::ip::tcp::socket socket);
  // A connected, non-blocking descriptor of `protocol`, owned from here on, whose waits
  // are to run on executor's context. POSIX only.
  static LazySocket Bare(const boost::asio::any_io_executor& executor, Descriptor fd,
                         const boost::asio::ip::tcp& protocol);
  LazySocket(LazySocket&& other) noexcept;
  LazySocket& operator=(LazySocket&& other) noexcept;
  ~LazySocket() { close(); }

  bool isOpen() const noexcept;
  // Whether the calls below never wait: always for a bare socket, and for one Asio holds
  // unless making it non-blocking failed.
  bool nonBlocking() const noexcept;
  Descriptor descriptor() const noexcept;
  const boost::asio::any_io_executor& executor() const noexcept { return executor_; }

  // Calls that never wait, with the results of Asio's synchronous ones: the bytes looked
  // at, taken or sent, or an error: would_block when nothing waits (or there is no
  // room), eof at the end of the stream.
  std::size_t peek(boost::asio::mutable_buffer into, boost::system::error_code& ec);
  std::size_t receive(boost::asio::mutable_buffer into, boost::system::error_code& ec);
  std::size_t send(boost::asio::const_buffer bytes, boost::system::error_code& ec);
  // Sends the buffers in order with one system call (sendmsg, or Asio's gathered send):
  // the bytes sent, counted across them. Like any send it may take less than all.
  std::size_t send(std::span<const boost::asio::const_buffer> buffers, boost::system::error_code& ec);
  boost::asio::ip::tcp::endpoint localEndpoint(boost::system::error_code& ec) const;

  // The socket as Asio's, to wait on: a bare one joins the reactor now. When it cannot,
  // the error, with the socket closed.
  Result<boost::asio::ip::tcp::socket*> waitable();
  // Gives the socket away as Asio's, joining the reactor if it has not; closed when it
  // cannot join.
  Result<boost::asio::ip::tcp::socket> intoAsio() &&;
  // Gives the descriptor away, still open and out of Asio's reactor.
  Descriptor release() && noexcept;
  void close() noexcept;

 private:
  boost::asio::any_io_executor executor_;
  boost::asio::ip::tcp protocol_ = boost::asio::ip::tcp::v4();
  Descriptor bare_ = kNoDescriptor;                   // while it is bare
  std::optional<boost::asio::ip::tcp::socket> asio_;  // once Asio holds it
};

}  // namespace corvane::net
