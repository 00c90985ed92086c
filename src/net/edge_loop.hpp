// An edge-triggered readiness loop for sockets that live long and wait often: each one
// is registered once, for both directions, and then waited on for nothing more than a
// flag, so a wait costs no system call and an idle socket holds no pending operation.
// (Asio's reactor re-arms a socket's registration on every wait and keeps an operation
// object per wait.) There is one loop per io_context, run by that context's thread as a
// single Asio wait on the loop's own descriptor, so a context must be run by one thread
// at a time.
//
// Linux has it (epoll, edge_loop_linux.cpp); elsewhere, or when CORVANE_PORTABLE_RELAY
// is set in the environment, there is none and callers use Asio's waits instead
// (edge_loop_portable.cpp).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/result.hpp"
#include "net/socket.hpp"

namespace corvane::net {

// What an edge says about a socket.
struct Edge {
  bool readable = false;  // bytes, the end of the stream or an error wait to be read
  bool writable = false;  // room to write, or an error
  // The peer closed its side or the socket failed: reads come to an end. Edges only
  // report changes, so this is how a reader learns that the end follows bytes that
  // arrived with it, when a short read took the bytes but not yet the end.
  bool closing = false;
  // The socket failed or hung up both ways (a reset, not a half-close): nothing more
  // will move on it in either direction.
  bool failed = false;
};

// What a loop hands readiness to: a watcher takes part between EdgeLoop::attach and
// EdgeLoop::retire, and meanwhile gets the edges of the sockets handed to it.
class EdgeWatcher {
 public:
  // The socket handed over with `tag` changed. Edges only: a socket that stays readable
  // is not reported again until more arrives, so a watcher waits only once a call has
  // shown the socket drained (or full).
  virtual void onEdge(int tag, Edge edge) noexcept = 0;
  // Runs once the watcher is retired and no event already drawn for it is left to hand
  // out; from here on the watcher may free itself.
  virtual void onRetired() noexcept = 0;

 protected:
  ~EdgeWatcher() = default;
};

// Where a registered socket's edges go; the loop's registration points at it, so that a
// socket changes hands without a system call.
struct EdgePort {
  EdgeWatcher* watcher = nullptr;  // none: edges are kept in `missed`
  int tag = 0;
  Edge missed;          // what came while no watcher held the socket
  bool writes = false;  // writability is reported too
};

// What a socket's registration reports. Writability only where it is waited for: a
// socket that can take bytes (nearly always) would otherwise report an edge as it joins.
enum class EdgeInterest { Reads, ReadsAndWrites };

class EdgeLoop {
 public:
  // The loop of the context that runs `executor`, made with the first call; nullptr
  // where there is none (see above) or when it could not be made.
  static EdgeLoop* Of(const boost::asio::any_io_executor& executor);

  ~EdgeLoop();
  EdgeLoop(const EdgeLoop&) = delete;
  EdgeLoop& operator=(const EdgeLoop&) = delete;

  // While any watcher takes part, the loop keeps its wait on the context (so the
  // context's run() returns only once every watcher has retired).
  void attach(EdgeWatcher& watcher);
  // Ends watcher's part: onRetired follows once the events already drawn are handed out
  // (at once when the loop is not handing any out).
  void retire(EdgeWatcher& watcher);

  // The executor of the loop's context.
  const boost::asio::any_io_executor& executor() const noexcept;

 private:
  friend class EdgeLoopService;
  friend class EdgeSocket;
  struct State;
  explicit EdgeLoop(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// A socket registered once with a loop, for reading and writing; owns its descriptor
// and closes it when it goes. The loop reports its edges to the watcher it was last
// handed to.
class EdgeSocket {
 public:
  EdgeSocket() = default;
  // Registers fd (non-blocking, never duplicated) with loop. On failure fd stays open and
  // the caller's.
  static Result<EdgeSocket> Register(EdgeLoop& loop, Descriptor fd, EdgeInterest interest);
  EdgeSocket(EdgeSocket&& other) noexcept;
  EdgeSocket& operator=(EdgeSocket&& other) noexcept;
  ~EdgeSocket() { close(); }

  bool isOpen() const noexcept { return port_ != nullptr; }
  Descriptor descriptor() const noexcept { return fd_; }
  EdgeLoop* loop() const noexcept { return loop_; }
  // From now on the socket's edges go to watcher with tag (nullptr: they are kept).
  // Gives what came while no watcher held the socket, which the new holder must take as
  // if it had been handed the edge: no other follows for it.
  Edge handTo(EdgeWatcher* watcher, int tag) noexcept;
  // Reports writability from now on too (once registered for reads only); an edge
  // follows at once when the socket can take bytes already.
  Status watchWrites() noexcept;
  // Takes the socket out of the loop and gives back its descriptor, still open.
  Descriptor release() && noexcept;
  // Takes the socket out of the loop and gives it to Asio, on executor; the socket is
  // closed when Asio refuses it.
  Result<boost::asio::ip::tcp::socket> toAsio(const boost::asio::any_io_executor& executor) &&;
  // Closes the socket, which takes it out of the loop: no edge follows.
  void close() noexcept;

 private:
  void dropPort() noexcept;

  EdgeLoop* loop_ = nullptr;
  EdgePort* port_ = nullptr;
  Descriptor fd_{};
};

// Sends what socket takes of bytes at once, never waiting: the count (0 when it is full),
// or the error that ended the connection.
Result<std::size_t> SendSome(EdgeSocket& socket, std::span<const std::uint8_t> bytes);

// Waits until `socket` shows an edge that is writable (or readable, with `Readable`) or
// `due` passes. Gives the edge, or "i/o timeout" (asio::error::timed_out).
enum class EdgeWait { Readable, Writable };
boost::asio::awaitable<Result<Edge>> AwaitEdge(EdgeSocket& socket, EdgeWait wanted,
                                               std::chrono::steady_clock::time_point due);

}  // namespace corvane::net
