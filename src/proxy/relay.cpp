// The relay's core: both directions, how they wait, their end, and the relay's own end.
// The way bytes move (splice or a buffer) is in copy_splice.cpp and copy_buffered.cpp.
#include "proxy/relay.hpp"

#include <boost/asio/post.hpp>

#include "net/lingering_close.hpp"
#include "net/socket.hpp"

namespace corvane::proxy {

namespace asio = boost::asio;
using asio::ip::tcp;

namespace {

// The socket handed over to Asio, or a closed one of the executor's where that failed
// (the relay then ends at once).
tcp::socket orClosed(Result<tcp::socket> socket, const asio::any_io_executor& executor) {
  return socket ? std::move(*socket) : tcp::socket(executor);
}

}  // namespace

Relay::Relay(CopyMode mode, RelayCounters counters) : up_(counters.toBackend, mode), down_(counters.toPlayer, mode) {
  up_.copied = -counters.uncountedToBackend;
  // Built on the thread that runs the relay, so this is the shard its pumps add to.
  if (counters.live != nullptr) {
    LiveBytes::Shard& shard = counters.live->local();
    up_.live = &shard.in;
    down_.live = &shard.out;
  }
}

Relay::Relay(net::LazySocket player, tcp::socket backend, CopyMode mode, RelayCounters counters)
    : Relay(mode, counters) {
  const bool nonBlocking = player.nonBlocking() && makeNonBlocking(backend);
  net::EdgeLoop* loop = nonBlocking ? net::EdgeLoop::Of(player.executor()) : nullptr;
  if (loop != nullptr) {
    if (auto registered = net::EdgeSocket::Register(*loop, backend.native_handle(), net::EdgeInterest::Reads)) {
      boost::system::error_code ignored;
      backend.release(ignored);
      useLoop(std::move(player), std::move(*registered));
      return;
    }
  }
  const asio::any_io_executor executor = backend.get_executor();
  auto asioPlayer = std::move(player).intoAsio();
  const bool joined = asioPlayer.ok();
  useAsio(orClosed(std::move(asioPlayer), executor), std::move(backend));
  if (!nonBlocking || !joined) closeBoth();
}

Relay::Relay(net::LazySocket player, net::EdgeSocket backend, CopyMode mode, RelayCounters counters)
    : Relay(mode, counters) {
  if (player.nonBlocking()) {
    useLoop(std::move(player), std::move(backend));
    return;
  }
  const asio::any_io_executor executor = player.executor();
  auto asioPlayer = std::move(player).intoAsio();
  auto asioBackend = std::move(backend).toAsio(executor);
  useAsio(orClosed(std::move(asioPlayer), executor), orClosed(std::move(asioBackend), executor));
  closeBoth();
}

Relay::~Relay() = default;

bool Relay::makeNonBlocking(tcp::socket& socket) {
  // The pumps read and splice directly, so no socket may ever block. A socket
  // Asio has made non-blocking for its own operations (a connect) already is at the
  // system's level: no second system call for it.
  if (socket.non_blocking() || socket.native_non_blocking()) return true;
  boost::system::error_code ec;
  socket.non_blocking(true, ec);
  return !ec;
}

void Relay::useLoop(net::LazySocket player, net::EdgeSocket backend) {
  loop_ = backend.loop();
  backendOnLoop_ = std::move(backend);
  joining_ = std::make_unique<net::LazySocket>(std::move(player));
  // Nothing is drawn from the loop before start, so no edge reaches the relay early.
  // A backend that joined at its connect may have sent bytes since (a server that
  // speaks first, or answers the preamble at once), while nobody held it.
  const net::Edge missed = backendOnLoop_.handTo(this, kBackendTag);
  backendSpoke_ = missed.readable;
  down_.sourceClosing = missed.closing;
  up_.from = down_.to = joining_->descriptor();
  up_.to = down_.from = backendOnLoop_.descriptor();
}

void Relay::joinLoop() {
  auto registered = net::EdgeSocket::Register(*loop_, joining_->descriptor(), net::EdgeInterest::Reads);
  if (registered) {
    (void)std::move(*joining_).release();  // out of Asio's reactor, if it was ever in it
    joining_.reset();
    playerOnLoop_ = std::move(*registered);
    playerOnLoop_.handTo(this, kPlayerTag);
    loop_->attach(*this);
    attached_ = true;
    return;
  }
  const asio::any_io_executor executor = joining_->executor();
  auto player = std::move(*joining_).intoAsio();
  auto backend = std::move(backendOnLoop_).toAsio(executor);
  loop_ = nullptr;
  const bool joined = player.ok() && backend.ok();
  useAsio(orClosed(std::move(player), executor), orClosed(std::move(backend), executor));
  joining_.reset();
  if (!joined) return closeBoth();
  for (Direction* d : {&up_, &down_}) {
    const Wait waited = std::exchange(d->waiting, Wait::None);
    if (waited == Wait::Read) waitReadable(*d);
    if (waited == Wait::Write) waitWritable(*d);
  }
}

void Relay::useAsio(tcp::socket player, tcp::socket backend) {
  sockets_ = std::make_unique<AsioSockets>(AsioSockets{std::move(player), std::move(backend)});
  up_.fromSocket = down_.toSocket = &sockets_->player;
  up_.toSocket = down_.fromSocket = &sockets_->backend;
  up_.from = down_.to = sockets_->player.native_handle();
  up_.to = down_.from = sockets_->backend.native_handle();
  watchForFailure(sockets_->player);
  watchForFailure(sockets_->backend);
}

void Relay::watchForFailure(tcp::socket& socket) {
  if (!net::kErrorWaitsAreCheap || !socket.is_open()) return;
  ++failureWaits_;
  // Completes on an error or a hang-up of the socket (or urgent data, which the game
  // never sends), and with an error when the relay's end cancels it.
  socket.async_wait(tcp::socket::wait_error, [this](const boost::system::error_code& ec) {
    --failureWaits_;
    if (!ec) endOnFailure();
    deleteWhenFinished();
  });
}

void Relay::start(Relay* relay) {
  // The player's first packet usually waits already; the backend speaks only after it,
  // so its direction starts by waiting rather than with a read that would fail (the
  // loop reports bytes that came before the socket joined it). Nothing may touch the
  // relay after the last call: it may have ended and gone.
  relay->pump(relay->up_);
  if (!relay->closed_ && relay->joining_) relay->joinLoop();
  if (relay->closed_) return relay->end(relay->down_);
#if defined(_WIN32)
  relay->pump(relay->down_);  // a pending read: see copy_buffered.cpp
#else
  if (relay->backendSpoke_) return relay->pump(relay->down_);
  relay->waitReadable(relay->down_);
#endif
}

void Relay::pump(Direction& d) {
  if (closed_) return end(d);
  if (d.mode == CopyMode::ZeroCopy) return pumpSplice(d);
  pumpBuffered(d);
}

void Relay::waitReadable(Direction& d) {
  if (loop_ != nullptr) {
    // No edge follows the end of a stream that has come already.
    if (d.sourceClosing) return yieldThenPump(d);
    d.waiting = Wait::Read;
    return;
  }
  d.fromSocket->async_wait(tcp::socket::wait_read, [this, &d](const boost::system::error_code& ec) {
    if (ec) return end(d);
    pump(d);
  });
}

void Relay::waitReadableUnlessMore(Direction& d) {
  if (loop_ != nullptr) return yieldThenPump(d);
  waitReadable(d);
}

void Relay::waitWritable(Direction& d) {
  if (loop_ != nullptr) {
    // Before the player joins the loop, its writes are not waited for: only the backend
    // is written to then.
    net::EdgeSocket& destination = &d == &up_ ? backendOnLoop_ : playerOnLoop_;
    if (destination.isOpen() && !destination.watchWrites().ok()) return end(d);
    d.waiting = Wait::Write;
    return;
  }
  d.toSocket->async_wait(tcp::socket::wait_write, [this, &d](const boost::system::error_code& ec) {
    if (ec) return end(d);
    pump(d);
  });
}

void Relay::yieldThenPump(Direction& d) {
  const asio::any_io_executor& executor = loop_ != nullptr ? loop_->executor() : sockets_->player.get_executor();
  asio::post(executor, [this, &d] { pump(d); });
}

void Relay::onEdge(int tag, net::Edge edge) noexcept {
  // Events drawn in the same turn as the relay's end name sockets it has let go of.
  if (closed_) return;
  Direction& reader = tag == kPlayerTag ? up_ : down_;
  Direction& writer = tag == kPlayerTag ? down_ : up_;
  if (edge.closing) reader.sourceClosing = true;
  if (edge.readable && reader.waiting == Wait::Read) {
    reader.waiting = Wait::None;
    pump(reader);
  }
  if (edge.writable && !closed_ && writer.waiting == Wait::Write) {
    writer.waiting = Wait::None;
    pump(writer);
  }
  // Neither direction may be waiting on this socket (one waits for room at the other
  // peer, the other for bytes from it), and no later edge would come.
  if (edge.failed && !closed_) endOnFailure();
}

void Relay::onRetired() noexcept { delete this; }

void Relay::endOnFailure() {
  if (closed_) return;
  if (loop_ == nullptr) return closeBoth();  // the pending waits end their directions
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
  // The first direction to end ends the relay: the sockets go, with what either
  // direction still holds, which ends the other direction's wait.
  closeBoth();
  if (!d.ended) finish(d);
  deleteWhenFinished();
}

void Relay::deleteWhenFinished() {
  if (!finished()) return;
  if (attached_) return loop_->retire(*this);
  delete this;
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
  // Each socket takes what the direction writing to it still holds, and closes at once
  // only when its peer's end has been read (nothing is left unread in it); a direction
  // waiting for bytes has found its source drained.
  net::Lingering toPlayer{takeUnsent(down_), up_.sourceEnded, up_.waiting == Wait::Read};
  net::Lingering toBackend{takeUnsent(up_), down_.sourceEnded, down_.waiting == Wait::Read};
  if (loop_ == nullptr) {
    // Asio ends the pending waits, whose handlers then end their directions, before the
    // sockets change hands.
    boost::system::error_code ignored;
    sockets_->player.cancel(ignored);
    sockets_->backend.cancel(ignored);
    net::CloseLingering(std::move(sockets_->player), std::move(toPlayer));
    net::CloseLingering(std::move(sockets_->backend), std::move(toBackend));
    return;
  }
  if (joining_) {
    net::CloseLingering(std::move(*joining_), std::move(toPlayer));
  } else {
    net::CloseLingering(std::move(playerOnLoop_), std::move(toPlayer));
  }
  net::CloseLingering(std::move(backendOnLoop_), std::move(toBackend));
  // A socket handed on sends its edges elsewhere, so a direction waiting on one ends
  // here; one that is not waiting has a turn coming, which ends it.
  for (Direction* other : {&up_, &down_}) {
    if (!other->ended && other->waiting != Wait::None) finish(*other);
  }
}

}  // namespace corvane::proxy
