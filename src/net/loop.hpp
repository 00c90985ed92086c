// A worker's readiness loop: the one way every connection of a worker waits to read or
// write (net/conn.hpp). There are two backends behind this interface, chosen once for a
// worker when its first connection asks for its loop:
//   - the edge-triggered loop on epoll (loop_epoll_linux.cpp): a connection registers
//     once, for both directions, and a wait is then a flag, with no system call and no
//     pending operation per wait;
//   - waits through Asio's reactor (loop_asio.cpp): everywhere else, and on Linux when
//     CORVANE_PORTABLE_RELAY is set in the environment.
// Both report readiness the same way: to the watcher a connection was last handed to,
// and as flags kept on the connection until a call shows them gone, so that the code
// above never asks which backend runs. A loop belongs to one io_context, whose handlers
// must run one at a time (a single-threaded context, as every worker's is).
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "core/result.hpp"
#include "net/socket.hpp"

namespace corvane::net {

enum class Want : std::uint8_t { Read, Write };

// What a loop knows of a connection's readiness.
struct Readiness {
  bool readable = false;  // bytes, the end of the stream or an error wait to be read
  bool writable = false;  // room to write, or an error
  // The peer closed its side or the socket failed: reads come to an end. Edges only
  // report changes, so this is how a reader learns that the end follows bytes that
  // arrived with it, when a short read took the bytes but not yet the end.
  bool closing = false;
  // The socket failed or hung up both ways (a reset, not a half-close): nothing more
  // will move on it in either direction.
  bool failed = false;

  Readiness& operator|=(const Readiness& other) noexcept {
    readable |= other.readable;
    writable |= other.writable;
    closing |= other.closing;
    failed |= other.failed;
    return *this;
  }
};

// What a loop hands readiness to.
class ReadyWatcher {
 public:
  // The connection handed over with `tag` became ready as `became` says. Changes only: a
  // connection that stays readable is not reported again until more arrives, so a
  // watcher waits only once a call has shown it drained (or full), or asks through
  // Conn::arm, which says when the loop knows it ready already.
  virtual void onReady(int tag, Readiness became) noexcept = 0;

 protected:
  ~ReadyWatcher() = default;
};

// A connection's registration with its loop: who hears of it, and what is known of it.
// Each backend keeps its own state beside this, and owns the slot until the connection
// leaves.
struct LoopSlot {
  ReadyWatcher* watcher = nullptr;  // none: readiness is only kept
  int tag = 0;
  Readiness ready;
};

class Loop {
 public:
  enum class Kind : std::uint8_t { Edge, Asio };

  // The loop of the context that runs `executor`, made with the first call: the
  // edge-triggered one where the platform has it (and CORVANE_PORTABLE_RELAY is not
  // set), else Asio's. A context whose edge-triggered loop cannot be made (no
  // descriptor left) waits through Asio.
  static Loop& Of(const boost::asio::any_io_executor& executor);
  // A loop of the given kind on executor's context, apart from the one Of gives (tests
  // run both kinds side by side); nullptr when that kind is not available here.
  static std::unique_ptr<Loop> Make(Kind kind, const boost::asio::any_io_executor& executor);

  virtual ~Loop() = default;
  Loop(const Loop&) = delete;
  Loop& operator=(const Loop&) = delete;

  virtual Kind kind() const noexcept = 0;
  const boost::asio::any_io_executor& executor() const noexcept { return executor_; }

 protected:
  explicit Loop(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}

  // What adopt gives: the descriptor, and the slot when the backend keeps the socket in
  // Asio (else none: the descriptor is bare, and joins on its first wait). The
  // descriptor is kNoDescriptor, with the socket closed, when that fails.
  struct Adopted {
    Descriptor fd = kNoDescriptor;
    LoopSlot* slot = nullptr;
  };

 private:
  friend class Conn;

  // Registers fd (connected, non-blocking) for `first`, the wait that makes it join (a
  // connect's first wait is for writability); the slot is the loop's until leave.
  virtual Result<LoopSlot*> join(Descriptor fd, Want first) = 0;
  // Takes over a socket Asio holds.
  virtual Adopted adopt(boost::asio::ip::tcp::socket socket) noexcept = 0;
  // From now on slot's readiness goes to watcher with tag.
  virtual void watch(LoopSlot& slot, ReadyWatcher* watcher, int tag) noexcept = 0;
  // Asks for the next time fd becomes ready for `want`; its watcher hears of it. Only
  // called when slot.ready does not say so already.
  virtual Status arm(LoopSlot& slot, Descriptor fd, Want want) noexcept = 0;
  // Ends the registration and closes fd: no readiness follows.
  virtual void leave(LoopSlot& slot, Descriptor fd) noexcept = 0;

  boost::asio::any_io_executor executor_;
};

}  // namespace corvane::net
