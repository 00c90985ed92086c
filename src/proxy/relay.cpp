// The relay's core: both directions, how they wait, their end, and the relay's own end.
// The way bytes move (splice or a buffer) is in copy_splice_linux.cpp, copy_buffered.cpp
// and the pump files.
#include "proxy/relay.hpp"

#include <utility>

#include <boost/asio/post.hpp>

#include "net/lingering_close.hpp"

namespace corvane::proxy {

namespace asio = boost::asio;

std::string_view EndedByName(EndedBy by) noexcept {
  switch (by) {
    case EndedBy::Player:
      return "player";
    case EndedBy::Backend:
      return "backend";
    case EndedBy::Error:
      return "error";
    case EndedBy::Drain:
      return "drain";
  }
  return "error";
}

Relay::Relay(net::Conn player, net::Conn backend, CopyMode mode, RelayCounters counters, Finish finish, void* owner)
    : player_(std::move(player)),
      backend_(std::move(backend)),
      up_(player_, backend_, counters.toBackend, mode),
      down_(backend_, player_, counters.toPlayer, mode),
      finish_(finish),
      owner_(owner) {
  up_.copied = -counters.uncountedToBackend;
  // Built on the worker that runs the relay, so this is the shard its pumps add to.
  if (counters.live != nullptr) {
    LiveBytes::Shard& shard = counters.live->shard(Worker::Current().liveShard());
    up_.live = &shard.in;
    down_.live = &shard.out;
  }
}

void Relay::start() {
  // The player's first packet usually waits already; the backend speaks only after it,
  // so its direction starts by waiting rather than with a read that would fail. The
  // player's connection joins the loop once its first bytes are through: it then holds
  // nothing to report. A backend dialled on the loop has kept what came since (a server
  // that speaks first, or answers the preamble at once), and its first wait finds it.
  // Nothing may touch the relay after the last call: it may have ended and gone.
  pump(up_);
  if (!closed_ && (!player_.watch(this, kPlayerTag).ok() || !backend_.watch(this, kBackendTag).ok())) closeBoth();
  if (closed_) return end(down_);
  beginBackendDirection();
}

void Relay::pump(Direction& d) {
  if (closed_) return end(d);
  if (d.mode == CopyMode::ZeroCopy) return pumpSplice(d);
  pumpBuffered(d);
}

void Relay::waitReadable(Direction& d) {
  auto armed = d.from->arm(net::Want::Read);
  if (!armed) return end(d);
  // The loop knows more is there: the end of the stream after the bytes a short read
  // took, or bytes a read that stopped short (a splice out of pipe slots) left behind.
  if (*armed) return yieldThenPump(d);
  d.waiting = Wait::Read;
}

void Relay::waitWritable(Direction& d) {
  auto armed = d.to->arm(net::Want::Write);
  if (!armed) return end(d);
  if (*armed) return yieldThenPump(d);
  d.waiting = Wait::Write;
}

void Relay::yieldThenPump(Direction& d) {
  asio::post(player_.executor(), [this, &d] { pump(d); });
}

void Relay::onReady(int tag, net::Readiness became) noexcept {
  // Readiness drawn in the same turn as the relay's end names connections it has let go
  // of.
  if (closed_) return;
  // The first pump may end the relay; it is freed once this call is done with it.
  reporting_ = true;
  Direction& reader = tag == kPlayerTag ? up_ : down_;
  Direction& writer = tag == kPlayerTag ? down_ : up_;
  if (became.readable && reader.waiting == Wait::Read) {
    reader.waiting = Wait::None;
    pump(reader);
  }
  if (became.writable && !closed_ && writer.waiting == Wait::Write) {
    writer.waiting = Wait::None;
    pump(writer);
  }
  // Neither direction may be waiting on this connection (one waits for room at the
  // other peer, the other for bytes from it), and no later readiness would come.
  if (became.failed && !closed_) endOnFailure();
  reporting_ = false;
  finishWhenBothEnded();
}

void Relay::endOnFailure() {
  if (closed_) return;
  for (Direction* d : {&up_, &down_}) {
    if (!d->ended && d->waiting != Wait::None) return end(*d);
  }
}

void Relay::endOfStream(Direction& d) {
  d.sourceEnded = true;
  end(d);
}

void Relay::end(Direction& d) {
  if (d.ended) return;
  if (!closed_ && d.sourceEnded) endedBy_ = &d == &up_ ? EndedBy::Player : EndedBy::Backend;
  // The first direction to end ends the relay: the connections go, with what either
  // direction still holds, which ends the other direction's wait.
  closeBoth();
  if (!d.ended) finish(d);
  finishWhenBothEnded();
}

void Relay::finishWhenBothEnded() {
  if (reporting_ || !up_.ended || !down_.ended) return;
  finish_(owner_, progress(endedBy_));
}

void Relay::finish(Direction& d) {
  d.ended = true;
  d.waiting = Wait::None;
  releaseSpliceResources(d);
  releaseBuffer(d);
  if (d.counter != nullptr && d.copied > 0) d.counter->fetch_add(d.copied, std::memory_order_relaxed);
}

std::string Relay::takeUnsent(Direction& d) {
  if (d.held > 0) {
    std::string unsent(d.buffer + d.heldAt, d.held);
    d.held = 0;
    return unsent;
  }
  return takeFromPipe(d);
}

void Relay::closeBoth() {
  if (closed_) return;
  closed_ = true;
  cancelPending();
  // Each connection takes what the direction writing to it still holds, and closes at
  // once only when its peer's end has been read (nothing is left unread in it); a
  // direction waiting for bytes has found its source drained.
  net::Lingering toPlayer{takeUnsent(down_), up_.sourceEnded, up_.waiting == Wait::Read};
  net::Lingering toBackend{takeUnsent(up_), down_.sourceEnded, down_.waiting == Wait::Read};
  net::CloseLingering(std::move(player_), std::move(toPlayer));
  net::CloseLingering(std::move(backend_), std::move(toBackend));
  // A connection handed on reports elsewhere, so a direction waiting on one ends here;
  // one that is not waiting has a turn coming, which ends it.
  for (Direction* other : {&up_, &down_}) {
    if (!other->ended && other->waiting != Wait::None) finish(*other);
  }
}

}  // namespace corvane::proxy
