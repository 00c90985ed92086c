// The byte relay between a player and a backend: two one-way pumps driven by readiness.
// Each pump waits until its source is readable and only then takes the means to move
// bytes (a pipe from its worker's pool for splice(2) on Linux, else a pooled buffer:
// proxy/worker.hpp),
// giving them back as soon as they are empty, so an idle relay holds its two
// connections and nothing else. Both connections wait through their worker's loop
// (net/loop.hpp), whichever backend it is. (Windows has no cheap readiness wait: there
// each direction keeps a pending read and its buffer, see pump_windows.cpp.)
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "net/conn.hpp"
#include "net/loop.hpp"
#include "proxy/copy_mode.hpp"
#include "proxy/live_bytes.hpp"
#include "proxy/worker.hpp"

namespace corvane::proxy {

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

// Which side ended a relay: the player's stream or the backend's ended first, a read
// or write failed (or a connection was reset), or the drain of a graceful stop ran out
// of time with the relay still running.
enum class EndedBy : std::uint8_t { Player, Backend, Error, Drain };

// "player", "backend", "error" or "drain".
std::string_view EndedByName(EndedBy by) noexcept;

// What a relay has moved, counted as the server's counters count it (the uncounted
// bytes left out), and what ended it.
struct RelayEnd {
  std::int64_t toBackend = 0;
  std::int64_t toPlayer = 0;
  EndedBy by = EndedBy::Error;
};

// One relayed connection. It copies both ways until either direction's source ends, a
// read or write fails, or either connection fails whichever direction waits on it (a
// reset or a full hang-up; a half-close is an end of stream like any other); that ends
// the other direction too (there is no half-close). Both connections then close
// lingering (net/lingering_close.hpp), each with the bytes the relay still held for it,
// so that neither peer loses what was relayed to it to a reset.
class Relay final : private net::ReadyWatcher {
 public:
  // Starts relaying between player and backend, which must be connections of one loop;
  // the relay owns both from here on, and itself until it ends. Once it has ended (both
  // connections closed lingering, both counts added) the relay is freed and then onEnd
  // runs, a callable taking the RelayEnd or nothing; what onEnd holds lives as long as
  // the relay. An onEnd with a member attach(const Relay&) is told the relay before it
  // starts, to look at it while it runs (progress). Returns at once.
  template <class OnEnd>
  static void Start(net::Conn player, net::Conn backend, CopyMode mode, RelayCounters counters, OnEnd onEnd) {
    // The end lives beside the relay, in one allocation: an idle relay's size is what
    // thousands of players cost.
    struct WithEnd {
      WithEnd(net::Conn p, net::Conn b, CopyMode m, RelayCounters c, OnEnd e)
          : onEnd(std::move(e)), relay(std::move(p), std::move(b), m, c, &finish, this) {}
      static void finish(void* self, const RelayEnd& end) noexcept {
        auto* held = static_cast<WithEnd*>(self);
        OnEnd onEnd = std::move(held->onEnd);
        delete held;
        if constexpr (std::is_invocable_v<OnEnd&, const RelayEnd&>) {
          onEnd(end);
        } else {
          onEnd();
        }
      }
      OnEnd onEnd;
      Relay relay;
    };
    auto* held = new WithEnd(std::move(player), std::move(backend), mode, counters, std::move(onEnd));
    if constexpr (requires(OnEnd & e, const Relay& r) { e.attach(r); }) held->onEnd.attach(held->relay);
    held->relay.start();
  }

  // What the relay has moved so far, with `by` as its end: for a relay that the process
  // leaves running. Call on the relay's worker.
  RelayEnd progress(EndedBy by) const noexcept { return RelayEnd{counted(up_), counted(down_), by}; }

  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

 private:
  // What a direction waits for, if anything.
  enum class Wait : std::uint8_t { None, Read, Write };

  struct Direction {
    Direction(net::Conn& from, net::Conn& to, std::atomic<std::int64_t>* counter, CopyMode mode)
        : from(&from), to(&to), counter(counter), mode(mode) {}
    net::Conn* from;  // the relay's own connections: read from, written to
    net::Conn* to;
    std::atomic<std::int64_t>* counter;
    std::atomic<std::int64_t>* live = nullptr;  // this worker's live sum, if any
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
    Wait waiting = Wait::None;
    bool sourceEnded = false;  // the source's end of stream has been read
    bool ended = false;
    // Zero-copy: the last burst filled the small-burst copy, so the next one goes
    // straight to the pipe.
    bool bulk = false;
    // Zero-copy: the pipe has grown past the default size (see copy_splice_linux.cpp).
    bool pipeGrown = false;
    // Zero-copy: the pipe holds bytes while the destination takes none, and counts
    // among the process's parked pipes.
    bool pipeParked = false;
    // The buffer is this direction's own (bytes moved out of a pipe), not the pool's.
    bool bufferOwned = false;
  };

  // Tags of the two connections in the loop.
  static constexpr int kPlayerTag = 0;
  static constexpr int kBackendTag = 1;

  // Chunks one pump moves in a row before it lets the other connections on its worker
  // run.
  static constexpr int kChunksPerTurn = 16;

  // What frees the relay once it has ended, and runs its end.
  using Finish = void (*)(void* owner, const RelayEnd& end) noexcept;
  Relay(net::Conn player, net::Conn backend, CopyMode mode, RelayCounters counters, Finish finish, void* owner);
  ~Relay() = default;

  // Counts n bytes written by d: in its own total and, past the uncounted ones, in its
  // live sum.
  static void moved(Direction& d, std::int64_t n) noexcept {
    const std::int64_t before = d.copied;
    d.copied += n;
    if (d.live != nullptr && d.copied > 0) d.live->fetch_add(before >= 0 ? n : d.copied, std::memory_order_relaxed);
  }

  // d's bytes as its counter gets them.
  static std::int64_t counted(const Direction& d) noexcept { return d.copied > 0 ? d.copied : 0; }

  void start();
  void pump(Direction& d);
  // The pumps: copy_splice_linux.cpp (or its stand-in, copy_splice_none.cpp), and
  // pump_posix.cpp or pump_windows.cpp.
  void pumpSplice(Direction& d);
  void pumpBuffered(Direction& d);
  // How the backend's direction begins: with a wait for its first bytes where waits are
  // cheap, with a pending read on Windows.
  void beginBackendDirection();
  // Gives up what the pumps have pending with the system itself before the connections
  // change hands (Windows' pending reads; nothing elsewhere).
  void cancelPending() noexcept;
  // Outcome of a step of the zero-copy pump that ends the pump's turn or lets it go on.
  enum class Step { Continue, Done };
  Step copySmallBurst(Direction& d);
  Step writeHeld(Direction& d);
  void releaseSpliceResources(Direction& d);
  // Zero-copy, with the destination full: the pipe waits with its bytes while the
  // process's parked pipes are below their share, else its bytes move to a buffer of
  // their own and the direction goes on buffered.
  void parkOrSpill(Direction& d);
  void unpark(Direction& d);
  void acquireBuffer(Direction& d);
  void releaseBuffer(Direction& d);
  // Waits until d's source is readable (or its destination takes more): at once, after
  // the other connections' turn, when the loop knows it is already. Only after a call
  // showed the source drained (or the destination full), or a read fell short.
  void waitReadable(Direction& d);
  void waitWritable(Direction& d);
  void yieldThenPump(Direction& d);
  // d's source has ended its stream: the relay ends.
  void endOfStream(Direction& d);
  void end(Direction& d);
  // A connection failed: ends the relay through a direction that waits (one with a turn
  // coming ends itself on it).
  void endOnFailure();
  // The bytes d has taken from its source and not yet written, taken out of its buffer
  // or pipe.
  std::string takeUnsent(Direction& d);
  std::string takeFromPipe(Direction& d);
  // Once both directions have ended: the relay goes, then its end runs; deferred to the
  // end of onReady while one runs.
  void finishWhenBothEnded();
  // Ends d without closing anything: its resources back, its count added.
  void finish(Direction& d);
  void closeBoth();
  void onReady(int tag, net::Readiness became) noexcept override;

  net::Conn player_;
  net::Conn backend_;
  Direction up_;    // player to backend
  Direction down_;  // backend to player
  Finish finish_;
  void* owner_;
  bool closed_ = false;
  bool reporting_ = false;  // inside onReady
  // What ended the relay, set as its first direction ends: an error unless a source's
  // stream had ended.
  EndedBy endedBy_ = EndedBy::Error;
};

}  // namespace corvane::proxy
