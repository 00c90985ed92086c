// A worker's connection: an accepted or dialled TCP socket as one non-blocking
// descriptor, with the calls that never wait and the waits of its worker's loop
// (net/loop.hpp). It joins the loop only when something first waits on it. Most player
// connections never do: their handshake has arrived whole by the time a worker takes
// them, and the handler only looks at it, answers a ping at once or hands the
// connection to the relay, all with calls that never wait; for those a registration
// and its removal would be system calls spent on nothing.
//
// Once joined, the loop's readiness is kept on the connection, and a call that meets
// "would block" (or a short read, which drained the socket) clears it, so that a wait
// asked for when the loop knows the connection ready already costs nothing.
#pragma once

#include <chrono>
#include <cstddef>
#include <span>
#include <type_traits>
#include <utility>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/result.hpp"
#include "net/descriptor_io.hpp"
#include "net/loop.hpp"
#include "net/socket.hpp"

namespace corvane::net {

class Conn {
 public:
  Conn() = default;
  // A connected, non-blocking descriptor of loop's context, owned from here on.
  Conn(Loop& loop, Descriptor fd) noexcept : loop_(&loop), fd_(fd) {}
  // A socket Asio holds, made non-blocking and taken over; a closed connection when
  // that fails.
  static Conn Adopt(Loop& loop, boost::asio::ip::tcp::socket socket) noexcept;
  Conn(Conn&& other) noexcept
      : loop_(other.loop_), slot_(std::exchange(other.slot_, nullptr)), fd_(std::exchange(other.fd_, kNoDescriptor)) {}
  Conn& operator=(Conn&& other) noexcept;
  ~Conn() { close(); }

  bool isOpen() const noexcept { return fd_ != kNoDescriptor; }
  Descriptor descriptor() const noexcept { return fd_; }
  Loop& loop() const noexcept { return *loop_; }
  const boost::asio::any_io_executor& executor() const noexcept { return loop_->executor(); }
  // What the loop has reported and no call has shown gone since; nothing before the
  // connection joined.
  Readiness readiness() const noexcept { return slot_ != nullptr ? slot_->ready : Readiness{}; }

  // Calls that never wait.
  IoResult peek(boost::asio::mutable_buffer into) noexcept;
  IoResult receive(boost::asio::mutable_buffer into) noexcept;
  IoResult discard(std::size_t most) noexcept;
  IoResult send(boost::asio::const_buffer bytes) noexcept;
  IoResult send(std::span<const boost::asio::const_buffer> buffers) noexcept;
  void shutdownSend() noexcept { ShutdownSend(fd_); }
  Result<boost::asio::ip::tcp::endpoint> localEndpoint() const { return LocalEndpoint(fd_); }
  // A call made on the descriptor directly (a splice) found nothing to read, or no room:
  // the readiness kept here says so from now on.
  void noteDrained() noexcept {
    if (slot_ != nullptr) slot_->ready.readable = false;
  }
  void noteFull() noexcept {
    if (slot_ != nullptr) slot_->ready.writable = false;
  }

  // From now on the loop reports to watcher, with tag (nullptr: readiness is only kept);
  // joins the loop if the connection has not.
  Status watch(ReadyWatcher* watcher, int tag);
  // Asks for `want`, joining the loop if the connection has not: true when the loop
  // knows it ready already (the caller goes on as if told), else false, and the watcher
  // hears of it when it comes.
  Result<bool> arm(Want want);
  // Waits in a coroutine until the connection is ready for `want`, or fails with
  // "i/o timeout" (asio::error::timed_out) once `due` passes. The connection's watcher
  // is set aside meanwhile. The connection must stay where it is until this completes.
  boost::asio::awaitable<Status> wait(Want want, std::chrono::steady_clock::time_point due);
  // Waits until bytes beyond those a peek has seen arrive, or fails as wait does once
  // `due` passes. A peek leaves the socket readable, so this is not a wait for
  // readability: the edge-triggered loop reports the next arrival; the loop on Asio's
  // waits, which reports what is there, looks again after a short pause.
  boost::asio::awaitable<Status> waitForMore(std::chrono::steady_clock::time_point due);

  void close() noexcept;

 private:
  friend Result<boost::asio::ip::tcp::socket*> AsioSocketOf(Conn& conn);
  void noteRead(const IoResult& result, std::size_t asked) noexcept;
  void noteWrite(const IoResult& result, std::size_t asked) noexcept;
  // The slot, joining the loop first if the connection has not, for `first`.
  Result<LoopSlot*> registration(Want first = Want::Read);

  Loop* loop_ = nullptr;
  LoopSlot* slot_ = nullptr;  // once joined
  Descriptor fd_ = kNoDescriptor;
};

// A connection as a stream of Asio's (AsyncReadStream, AsyncWriteStream) whose every
// operation ends by `due`: for composed operations (async_write, the protocol's
// coroutines) on a connection. An operation that has to wait waits through the
// connection's loop, and fails with asio::error::timed_out once due passes. The
// connection must outlive every operation.
class TimedConn {
 public:
  using executor_type = boost::asio::any_io_executor;

  TimedConn(Conn& conn, std::chrono::steady_clock::time_point due) noexcept : conn_(&conn), due_(due) {}

  executor_type get_executor() const noexcept { return conn_->executor(); }

  template <class MutableBuffers, class Token>
  auto async_read_some(const MutableBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::mutable_buffer into) { startRead(into, std::move(handler)); }, token,
        firstNonEmpty<boost::asio::mutable_buffer>(buffers));
  }

  template <class ConstBuffers, class Token>
  auto async_write_some(const ConstBuffers& buffers, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code, std::size_t)>(
        [this](auto handler, boost::asio::const_buffer bytes) { startWrite(bytes, std::move(handler)); }, token,
        firstNonEmpty<boost::asio::const_buffer>(buffers));
  }

 private:
  // One buffer per call: composed operations come back for the rest. An empty buffer
  // ahead of others is skipped, since moving nothing would end a composed write early.
  template <class Buffer, class Buffers>
  static Buffer firstNonEmpty(const Buffers& buffers) {
    for (auto it = boost::asio::buffer_sequence_begin(buffers); it != boost::asio::buffer_sequence_end(buffers); ++it) {
      if (Buffer(*it).size() > 0) return Buffer(*it);
    }
    return Buffer();
  }

  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, std::size_t)>;
  void startRead(boost::asio::mutable_buffer into, Handler handler);
  void startWrite(boost::asio::const_buffer bytes, Handler handler);

  Conn* conn_;
  std::chrono::steady_clock::time_point due_;
};

}  // namespace corvane::net
