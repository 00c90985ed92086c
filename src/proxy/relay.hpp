// The byte relay between a player and a backend: two one-way pumps driven by readiness.
// Each pump waits until its source is readable and only then takes the means to move
// bytes (a pipe from a per-thread pool for splice(2) on Linux, else a pooled buffer),
// giving them back as soon as they are empty, so an idle relay holds its two sockets and
// nothing else.
//
// Where the platform has an edge-triggered loop (net::EdgeLoop, Linux), the relay takes
// both descriptors out of Asio and registers each once with its thread's loop: a wait is
// then a flag, with no system call and no operation object. Elsewhere, or with the loop
// switched off, it waits through Asio. (Windows has no cheap readiness wait: there each
// direction keeps a pending read and its buffer.)
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include <boost/asio/ip/tcp.hpp>

#include "net/edge_loop.hpp"
#include "net/lazy_socket.hpp"
#include "proxy/live_bytes.hpp"

namespace corvane::proxy {

enum class CopyMode {
  ZeroCopy,  // splice(2) through a pipe where the platform has it, else Buffered
  Buffered,  // read into a user-space buffer and write it out
};

// A copy buffer's size: large enough for a full game chunk burst per read.
inline constexpr std::size_t kCopyBufferSize = 16 * 1024;

// Zero-copy: the pipes the process holds at most, in use, waiting or pooled. The kernel
// counts pipe capacity against a per-user allowance (1,024 pipes of the default size by
// default), past which every new pipe of the user's processes is tiny; this keeps the
// relays well within it.
inline constexpr std::size_t kMaxPipes = 512;
// Of those, the pipes that may hold bytes while their destination takes none (a player
// who has stopped reading); past this, such a direction's bytes move to a buffer of its
// own, so that the streams that do move still find pipes.
inline constexpr std::size_t kMaxParkedPipes = 256;

// Where each direction adds the number of bytes it wrote, once, when it ends.
struct RelayCounters {
  std::atomic<std::int64_t>* toBackend = nullptr;
  std::atomic<std::int64_t>* toPlayer = nullptr;
  // Bytes at the front of the player's stream that the relay carries but does not count:
  // a handshake frame left unread in the socket, which is not the game's traffic.
  std::int64_t uncountedToBackend = 0;
  // Where both directions add their bytes as they move, the uncounted ones left out;
  // none when nullptr.
  LiveBytes* live = nullptr;
};

// One relayed connection, owning both sockets. It copies both ways until either
// direction's source ends, a read or write fails, or either socket fails whichever
// direction waits on it (a reset or a full hang-up; a half-close is an end of stream
// like any other); that ends the other direction too (there is no half-close). Both
// sockets then close lingering (net/lingering_close.hpp), each with the bytes the
// relay still held for it, so that neither peer loses what was relayed to it to a
// reset. Once both directions have ended the relay deletes itself. Both sockets must
// share one executor whose handlers run one at a time (a single-threaded io_context, as
// every IoPool context is).
class Relay : private net::EdgeWatcher {
 public:
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

 protected:
  Relay(net::LazySocket player, boost::asio::ip::tcp::socket backend, CopyMode mode, RelayCounters counters);
  // With a backend socket already on its thread's edge-triggered loop (dialled there).
  Relay(net::LazySocket player, net::EdgeSocket backend, CopyMode mode, RelayCounters counters);
  // Runs after both sockets are closed and both counters are updated.
  virtual ~Relay();
  // Starts both directions; from here on the relay owns itself.
  static void start(Relay* relay);

 private:
  // What a direction waits for, if anything.
  enum class Wait : std::uint8_t { None, Read, Write };

  struct Direction {
    Direction(std::atomic<std::int64_t>* counter, CopyMode mode) : counter(counter), mode(mode) {}
    net::Descriptor from{};  // the descriptors read from and written to
    net::Descriptor to{};
    // The same sockets as Asio holds them, while the relay waits through Asio.
    boost::asio::ip::tcp::socket* fromSocket = nullptr;
    boost::asio::ip::tcp::socket* toSocket = nullptr;
    std::atomic<std::int64_t>* counter;
    std::atomic<std::int64_t>* live = nullptr;  // this thread's live sum, if any
    std::int64_t copied = 0;
    // Zero-copy: the pipe in use (-1 when none), its capacity and the bytes still in it.
    int pipeRead = -1;
    int pipeWrite = -1;
    std::size_t pipeCapacity = 0;
    std::size_t inPipe = 0;
    // The buffer in use while bytes wait in it: what the destination did not take of a
    // burst, from `heldAt` on.
    char* buffer = nullptr;
    std::size_t held = 0;
    std::size_t heldAt = 0;
    CopyMode mode;
    Wait waiting = Wait::None;  // with the edge-triggered loop
    // The loop has reported the source closing: a short read no longer shows that
    // nothing is left to read, since the end may still be.
    bool sourceClosing = false;
    bool sourceEnded = false;  // the source's end of stream has been read
    bool ended = false;
    // Zero-copy: the last burst filled the small-burst copy, so the next one goes
    // straight to the pipe.
    bool bulk = false;
    // Zero-copy: the pipe has grown past the default size (see copy_splice.cpp).
    bool pipeGrown = false;
    // Zero-copy: the pipe holds bytes while the destination takes none, and counts
    // among the process's parked pipes.
    bool pipeParked = false;
    // The buffer is this direction's own (bytes moved out of a pipe), not the pool's.
    bool bufferOwned = false;
  };

  // The two sockets while Asio keeps them.
  struct AsioSockets {
    boost::asio::ip::tcp::socket player;
    boost::asio::ip::tcp::socket backend;
  };

  // Tags of the two sockets in the edge-triggered loop.
  static constexpr int kPlayerTag = 0;
  static constexpr int kBackendTag = 1;

  // Chunks one pump moves in a row before it lets the other connections on its thread
  // run.
  static constexpr int kChunksPerTurn = 16;

  // Counts n bytes written by d: in its own total and, past the uncounted ones, in its
  // live sum.
  static void moved(Direction& d, std::int64_t n) noexcept {
    const std::int64_t before = d.copied;
    d.copied += n;
    if (d.live != nullptr && d.copied > 0) d.live->fetch_add(before >= 0 ? n : d.copied, std::memory_order_relaxed);
  }
  void pump(Direction& d);
  void pumpSplice(Direction& d);    // copy_splice.cpp
  void pumpBuffered(Direction& d);  // copy_buffered.cpp
  // Outcome of a step of the zero-copy pump that ends the pump's turn or lets it go on.
  enum class Step { Continue, Done };
  Step copySmallBurst(Direction& d);  // copy_splice.cpp
  Step writeHeld(Direction& d);       // copy_buffered.cpp (POSIX)
  void releaseSpliceResources(Direction& d);
  // Zero-copy, with the destination full: the pipe waits with its bytes while the
  // process's parked pipes are below their share, else its bytes move to a buffer of
  // their own and the direction goes on buffered (copy_splice.cpp).
  void parkOrSpill(Direction& d);
  void unpark(Direction& d);
  void acquireBuffer(Direction& d);
  void releaseBuffer(Direction& d);
  Relay(CopyMode mode, RelayCounters counters);
  // Makes the backend non-blocking unless it is; false when that fails.
  static bool makeNonBlocking(boost::asio::ip::tcp::socket& socket);
  // Runs the relay on loop, with the backend registered there; the player joins at start.
  void useLoop(net::LazySocket player, net::EdgeSocket backend);
  // The player's socket joins the loop once its first bytes are through: it then holds
  // nothing to report. Where the loop refuses it, both sockets go to Asio, with the waits
  // made so far.
  void joinLoop();
  // Runs the relay on Asio's waits.
  void useAsio(boost::asio::ip::tcp::socket player, boost::asio::ip::tcp::socket backend);
  // Waits until d's source is readable. Only after a call showed it drained: the loop
  // reports new bytes, not bytes already there.
  void waitReadable(Direction& d);
  // Waits for more after a read that was short but may not have drained the source
  // (a splice stops when the pipe runs out of slots): Asio's wait looks at the socket
  // itself; with the loop the next read finds out, after the other connections' turn.
  void waitReadableUnlessMore(Direction& d);
  // Waits until d's destination takes more; only after a call showed it full.
  void waitWritable(Direction& d);
  void yieldThenPump(Direction& d);
  // d's source has ended its stream: the relay ends.
  void endOfStream(Direction& d);
  void end(Direction& d);
  // A socket failed: ends the relay through a direction that waits (one with a turn
  // coming ends itself on it), or through the Asio sockets' pending waits.
  void endOnFailure();
  // Asio's waits: a wait on each socket that only a failure ends, since a direction may
  // wait on the other socket for as long as its peer is silent.
  void watchForFailure(boost::asio::ip::tcp::socket& socket);
  // The bytes d has taken from its source and not yet written, taken out of its buffer
  // or pipe (copy_splice.cpp for the pipe).
  std::string takeUnsent(Direction& d);
  std::string takeFromPipe(Direction& d);
  // Whether the relay may go: both directions ended and no wait left that names it.
  bool finished() const noexcept { return up_.ended && down_.ended && failureWaits_ == 0; }
  void deleteWhenFinished();
  // Ends d without closing anything: its resources back, its count added.
  void finish(Direction& d);
  void closeBoth();
  void onEdge(int tag, net::Edge edge) noexcept override;
  void onRetired() noexcept override;

  net::EdgeLoop* loop_ = nullptr;  // the edge-triggered loop, when the relay uses one, and
  net::EdgeSocket playerOnLoop_;   // its sockets there
  net::EdgeSocket backendOnLoop_;
  std::unique_ptr<net::LazySocket> joining_;  // the player until it joins
  std::unique_ptr<AsioSockets> sockets_;      // else the sockets, as Asio holds them
  Direction up_;                              // player to backend
  Direction down_;                            // backend to player
  // The small state last, together: an idle relay's size is what thousands of players
  // cost.
  std::uint8_t failureWaits_ = 0;  // watchForFailure's waits still pending (one a socket)
  bool attached_ = false;          // to the loop, from joinLoop
  bool backendSpoke_ = false;      // bytes came from the backend before start
  bool closed_ = false;
};

}  // namespace corvane::proxy
