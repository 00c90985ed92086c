// Calls straight on a socket's descriptor that never wait, for the code that holds
// descriptors outside Asio: the connections (net/conn.hpp), their relays and their
// lingering close. Every call gives its outcome the same way, as an IoResult, so that
// "nothing to read", "no room", "the end of the stream" and "failed" are never told
// apart by a byte count. POSIX: descriptor_io_posix.cpp; Windows: descriptor_io_windows.cpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include "core/result.hpp"
#include "net/socket.hpp"

namespace corvane::net {

// The outcome of one call on a descriptor.
struct IoResult {
  enum class Kind : std::uint8_t {
    Moved,       // `bytes` moved (a send may take less than it was given)
    WouldBlock,  // nothing to read, or no room to write: wait for readiness
    Ended,       // the stream has ended: the peer's end of stream, or a destination that takes nothing more
    Failed,      // the connection failed; `error` is the system's code
  };
  Kind kind = Kind::Moved;
  std::size_t bytes = 0;
  int error = 0;

  static IoResult Moved(std::size_t n) noexcept { return {Kind::Moved, n, 0}; }
  static IoResult WouldBlock() noexcept { return {Kind::WouldBlock, 0, 0}; }
  static IoResult Ended() noexcept { return {Kind::Ended, 0, 0}; }
  static IoResult Failed(int error) noexcept { return {Kind::Failed, 0, error}; }

  bool moved() const noexcept { return kind == Kind::Moved; }
  bool wouldBlock() const noexcept { return kind == Kind::WouldBlock; }
  // Asio's code for the outcome: none, would_block, eof or the system's error.
  boost::system::error_code code() const noexcept;
};

// recv(2): the bytes read into `into`.
IoResult Receive(Descriptor fd, boost::asio::mutable_buffer into) noexcept;
// The same bytes, left where they are (MSG_PEEK).
IoResult Peek(Descriptor fd, boost::asio::mutable_buffer into) noexcept;
// Reads and drops up to `most` bytes (without copying them, where the system can).
IoResult Discard(Descriptor fd, std::size_t most) noexcept;
// send(2) without a signal on a closed connection.
IoResult Send(Descriptor fd, boost::asio::const_buffer bytes) noexcept;
// One send of several buffers in order: the bytes taken, counted across them. Callers
// gather a few buffers; past eight the send is simply a partial one.
IoResult SendGathered(Descriptor fd, std::span<const boost::asio::const_buffer> buffers) noexcept;
// Shuts the sending side down: the peer reads an end of stream behind the last byte.
void ShutdownSend(Descriptor fd) noexcept;
// TCP_NODELAY (see SetNoDelay in net/socket.hpp); a failure is ignored.
void SetNoDelay(Descriptor fd) noexcept;
void CloseDescriptor(Descriptor fd) noexcept;
// The pending error of a socket (SO_ERROR), as after a connect that failed.
boost::system::error_code PendingError(Descriptor fd) noexcept;
Result<boost::asio::ip::tcp::endpoint> LocalEndpoint(Descriptor fd);

}  // namespace corvane::net
